/*
 * Splits the text of a keyboard step into literal pieces and key tokens, and masks the literal
 * ones for logs. Both parse_key_tokens overloads first collect raw pieces, through split_written
 * for written text and directly for substituted values, and build_pieces then pairs tokens and
 * joins literals. from_value stays with each raw piece until then, so braces in a value never form
 * a token.
 */
#include "rpa_engine/steps/key_tokens.hpp"

#include <cctype>
#include <map>

namespace zelvo::rpa_engine {

namespace {

// Names must match in exact case: "Ctrl" becomes "Control", "ctrl" passes unchanged.
std::string map_key_name(const std::string& name) {
  static const std::map<std::string, std::string> kNames = {
      {"Ctrl", "Control"}, {"Win", "Meta"}, {"Del", "Delete"}, {"Esc", "Escape"}, {"Ins", "Insert"}};
  const auto it = kNames.find(name);
  return it == kNames.end() ? name : it->second;
}

// The text between the first and the last character.
std::string inner(const std::string& piece) { return piece.size() >= 2 ? piece.substr(1, piece.size() - 2) : std::string(); }

// "{Ctrl+a}" gives "Control+a". Empty names keep their plus signs, so "{Ctrl++}" gives
// "Control++".
std::string combination_of(const std::string& token) {
  const std::string body = inner(token);
  std::string out;
  std::size_t start = 0;
  while (true) {
    const std::size_t plus = body.find('+', start);
    const std::string name = body.substr(start, plus == std::string::npos ? std::string::npos : plus - start);
    if (start > 0) out += '+';
    out += map_key_name(name);
    if (plus == std::string::npos) break;
    start = plus + 1;
  }
  return out;
}

// The cast is needed because isalpha is undefined for negative values, which bytes of UTF-8 text
// can have.
bool is_ascii_letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

struct RawPiece {
  std::string text;
  bool from_value = false;  // never a token, never merged
};

// Splits written text into literal texts and tokens.
void split_written(const std::string& keys, std::vector<RawPiece>& raw) {
  std::string literal;
  std::size_t i = 0;
  while (i < keys.size()) {
    // A "{" without a letter after it or a "}" further on joins the literal run. "a{Enter}b" gives
    // "a", "{Enter}" and "b".
    if (keys[i] == '{' && i + 1 < keys.size() && is_ascii_letter(keys[i + 1])) {
      const std::size_t close = keys.find('}', i + 2);
      if (close != std::string::npos) {
        if (!literal.empty()) raw.push_back({literal, false});
        literal.clear();
        raw.push_back({keys.substr(i, close - i + 1), false});
        i = close + 1;
        continue;
      }
    }
    literal += keys[i];
    ++i;
  }
  if (!literal.empty()) raw.push_back({literal, false});
}

std::vector<KeyPiece> build_pieces(const std::vector<RawPiece>& raw) {
  // Merge pairs of written pieces that both begin with "{".
  std::vector<RawPiece> merged;
  // front() needs a non-empty text, so no empty piece may enter raw.
  const auto brace = [](const RawPiece& p) { return !p.from_value && p.text.front() == '{'; };
  for (std::size_t k = 0; k < raw.size();) {
    // Pairs are taken from the left and not merged again: "{Ctrl}{a}{Enter}" gives "{Ctrl+a}" and
    // "{Enter}".
    if (k + 1 < raw.size() && brace(raw[k]) && brace(raw[k + 1])) {
      merged.push_back({"{" + inner(raw[k].text) + "+" + inner(raw[k + 1].text) + "}", false});
      k += 2;
    } else {
      merged.push_back(raw[k]);
      ++k;
    }
  }

  std::vector<KeyPiece> out;
  for (const auto& piece : merged) {
    KeyPiece p;
    p.text = piece.text;
    if (!piece.from_value && piece.text.size() >= 2 && piece.text.front() == '{' && piece.text.back() == '}') {
      p.is_token = true;
      p.combination = combination_of(piece.text);
    }
    // A value next to written text is typed with it, as one text.
    if (!p.is_token && !out.empty() && !out.back().is_token)
      out.back().text += p.text;
    else
      out.push_back(std::move(p));
  }
  return out;
}

}  // namespace

std::vector<KeyPiece> parse_key_tokens(const std::string& keys) {
  std::vector<RawPiece> raw;
  split_written(keys, raw);
  return build_pieces(raw);
}

std::vector<KeyPiece> parse_key_tokens(const std::vector<InjectedPiece>& pieces) {
  std::vector<RawPiece> raw;
  for (const InjectedPiece& p : pieces) {
    // An empty value leaves no piece, so "{Ctrl}" and "{a}" around it still form one combination.
    if (p.text.empty()) continue;
    if (p.from_value)
      raw.push_back({p.text, true});
    else
      split_written(p.text, raw);
  }
  return build_pieces(raw);
}

std::string mask_key_text(const std::vector<KeyPiece>& pieces) {
  return mask_key_text(pieces, std::vector<bool>(pieces.size(), true));
}

std::string mask_key_text(const std::vector<KeyPiece>& pieces, const std::vector<bool>& masked) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    // A missing flag counts as set, so a short list hides more rather than less. The fixed mask
    // does not show the text's length.
    const bool hide = !pieces[i].is_token && (i >= masked.size() || masked[i]);
    out += hide ? std::string("******") : pieces[i].text;
  }
  return out;
}

}  // namespace zelvo::rpa_engine
