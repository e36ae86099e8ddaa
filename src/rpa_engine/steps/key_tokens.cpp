#include "rpa_engine/steps/key_tokens.hpp"

#include <cctype>
#include <map>

namespace zelvo::engine {

namespace {

std::string map_key_name(const std::string& name) {
  static const std::map<std::string, std::string> kNames = {
      {"Ctrl", "Control"}, {"Win", "Meta"}, {"Del", "Delete"}, {"Esc", "Escape"}, {"Ins", "Insert"}};
  const auto it = kNames.find(name);
  return it == kNames.end() ? name : it->second;
}

// The text between the first and the last character.
std::string inner(const std::string& piece) { return piece.size() >= 2 ? piece.substr(1, piece.size() - 2) : std::string(); }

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

bool is_ascii_letter(char c) { return std::isalpha(static_cast<unsigned char>(c)) != 0; }

}  // namespace

std::vector<KeyPiece> parse_key_tokens(const std::string& keys) {
  // Split into literal texts and tokens.
  std::vector<std::string> raw;
  std::string literal;
  std::size_t i = 0;
  while (i < keys.size()) {
    if (keys[i] == '{' && i + 1 < keys.size() && is_ascii_letter(keys[i + 1])) {
      const std::size_t close = keys.find('}', i + 2);
      if (close != std::string::npos) {
        if (!literal.empty()) raw.push_back(literal);
        literal.clear();
        raw.push_back(keys.substr(i, close - i + 1));
        i = close + 1;
        continue;
      }
    }
    literal += keys[i];
    ++i;
  }
  if (!literal.empty()) raw.push_back(literal);

  // Merge pairs of pieces that both begin with "{".
  std::vector<std::string> merged;
  for (std::size_t k = 0; k < raw.size();) {
    if (k + 1 < raw.size() && raw[k].front() == '{' && raw[k + 1].front() == '{') {
      merged.push_back("{" + inner(raw[k]) + "+" + inner(raw[k + 1]) + "}");
      k += 2;
    } else {
      merged.push_back(raw[k]);
      ++k;
    }
  }

  std::vector<KeyPiece> out;
  for (const auto& piece : merged) {
    KeyPiece p;
    p.text = piece;
    if (piece.size() >= 2 && piece.front() == '{' && piece.back() == '}') {
      p.is_token = true;
      p.combination = combination_of(piece);
    }
    out.push_back(std::move(p));
  }
  return out;
}

std::string mask_key_text(const std::vector<KeyPiece>& pieces) {
  return mask_key_text(pieces, std::vector<bool>(pieces.size(), true));
}

std::string mask_key_text(const std::vector<KeyPiece>& pieces, const std::vector<bool>& masked) {
  std::string out;
  for (std::size_t i = 0; i < pieces.size(); ++i) {
    const bool hide = !pieces[i].is_token && (i >= masked.size() || masked[i]);
    out += hide ? std::string("******") : pieces[i].text;
  }
  return out;
}

}  // namespace zelvo::engine
