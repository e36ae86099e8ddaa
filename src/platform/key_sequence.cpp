/*
 * Turns key-sender text into a flat list of strokes, and plain text into notation that types it
 * unchanged. The parser makes one pass over UTF-32 text and tries each "{" as a token, falling
 * back to an ordinary character. Modifiers reach a stroke in two ways: as pending bits that the
 * next stroke uses up, or as group bits handed down to the strokes inside parentheses.
 */
#include "platform/key_sequence.hpp"

#include "core/text.hpp"

#include <array>
#include <optional>
#include <utility>

namespace zelvo::platform {
namespace {

struct NamedEntry {
  std::u32string_view name;
  NamedKey key;
};

// Names are stored in lower case, because lookup_named() compares them with text that is already
// lowered. Several spellings may share a key; F1 to F24 are computed instead of listed.
constexpr std::array<NamedEntry, 35> kNamed{{
    {U"enter", NamedKey::Enter},       {U"return", NamedKey::Enter},
    {U"tab", NamedKey::Tab},           {U"esc", NamedKey::Escape},
    {U"escape", NamedKey::Escape},     {U"delete", NamedKey::Delete},
    {U"del", NamedKey::Delete},        {U"backspace", NamedKey::Backspace},
    {U"back", NamedKey::Backspace},    {U"bs", NamedKey::Backspace},
    {U"up", NamedKey::Up},             {U"down", NamedKey::Down},
    {U"left", NamedKey::Left},         {U"right", NamedKey::Right},
    {U"home", NamedKey::Home},         {U"end", NamedKey::End},
    {U"pageup", NamedKey::PageUp},     {U"pgup", NamedKey::PageUp},
    {U"pagedown", NamedKey::PageDown}, {U"pgdn", NamedKey::PageDown},
    {U"insert", NamedKey::Insert},     {U"ins", NamedKey::Insert},
    {U"space", NamedKey::Space},       {U"clear", NamedKey::Clear},
    {U"capslock", NamedKey::CapsLock}, {U"capital", NamedKey::CapsLock},
    {U"numlock", NamedKey::NumLock},   {U"scrolllock", NamedKey::ScrollLock},
    {U"scroll", NamedKey::ScrollLock}, {U"printscreen", NamedKey::PrintScreen},
    {U"prtsc", NamedKey::PrintScreen}, {U"print", NamedKey::PrintScreen},
    {U"pause", NamedKey::Pause},       {U"apps", NamedKey::Menu},
    {U"menu", NamedKey::Menu},
}};

// Only A to Z change, which is enough because the key and modifier names are plain ASCII.
std::u32string ascii_lower(std::u32string s) {
  for (auto& c : s)
    if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
  return s;
}

std::optional<NamedKey> lookup_named(const std::u32string& lowered) {
  for (const auto& e : kNamed)
    if (e.name == lowered) return e.key;
  if (lowered.size() >= 2 && lowered.size() <= 3 && lowered[0] == U'f') {
    int n = 0;
    for (std::size_t i = 1; i < lowered.size(); ++i) {
      if (lowered[i] < U'0' || lowered[i] > U'9') return std::nullopt;
      n = n * 10 + static_cast<int>(lowered[i] - U'0');
    }
    // Relies on F1 to F24 being consecutive in NamedKey: "f12" gives n = 12 and F1 + 11, which is
    // F12. "f0" and "f25" are no keys.
    if (n >= 1 && n <= 24) return static_cast<NamedKey>(static_cast<int>(NamedKey::F1) + n - 1);
  }
  return std::nullopt;
}

std::optional<std::uint8_t> lookup_modifier(const std::u32string& lowered) {
  if (lowered == U"ctrl" || lowered == U"control") return ModCtrl;
  if (lowered == U"alt") return ModAlt;
  if (lowered == U"shift") return ModShift;
  if (lowered == U"win" || lowered == U"windows" || lowered == U"lwin" || lowered == U"rwin")
    return ModWin;
  return std::nullopt;
}

// Upper limit for the count in "{a 3}". Clamping after each digit also keeps the sum from
// overflowing, however many digits are written.
constexpr int kMaxRepeat = 1000;

// Holds the state of one parse and is used once, since run() moves the result out. pos_ is the
// next unread character; pending_ holds the modifiers still waiting for a stroke.
class Parser {
 public:
  explicit Parser(std::u32string text) : s_(std::move(text)) {}

  std::vector<KeyStroke> run() {
    parse_until(false, 0);
    // Modifiers with nothing after them become a stroke of their own, so "{Win}" alone gives one
    // ModifiersOnly stroke with ModWin.
    if (pending_ != 0) emit_modifiers_only(pending_);
    return std::move(out_);
  }

 private:
  // Parses strokes; inside a group, stops after the closing ")".
  void parse_until(bool in_group, std::uint8_t group_mods) {
    while (pos_ < s_.size()) {
      char32_t c = s_[pos_];
      // Outside a group a ")" is typed as itself. A group without its ")" simply ends with the
      // text.
      if (in_group && c == U')') {
        ++pos_;
        return;
      }
      if (c == U'{') {
        // A false result leaves pos_ on the brace, so an unknown "{foo}" is typed as its five
        // characters.
        if (parse_brace(group_mods)) continue;
        // Not a token: the "{" is an ordinary character.
      }
      ++pos_;
      emit_char(c, group_mods);
    }
  }

  // Handles "{...}" at pos_; false when it is not a token.
  bool parse_brace(std::uint8_t group_mods) {
    // "{}}" is a literal closing brace.
    if (pos_ + 2 < s_.size() && s_[pos_ + 1] == U'}' && s_[pos_ + 2] == U'}') {
      pos_ += 3;
      emit_char(U'}', group_mods);
      return true;
    }
    auto close = s_.find(U'}', pos_ + 1);
    // An unclosed brace and the empty "{}" are no tokens.
    if (close == std::u32string::npos || close == pos_ + 1) return false;
    std::u32string body = s_.substr(pos_ + 1, close - pos_ - 1);
    int repeat = 1;
    // A count needs text before the space and digits after it: "{a 3}" splits into "a" and 3,
    // while "{ }" keeps its space and types it. A count of 0 is accepted and produces no stroke.
    if (auto sp = body.rfind(U' '); sp != std::u32string::npos && sp > 0 && sp + 1 < body.size()) {
      int n = 0;
      bool digits = true;
      for (std::size_t i = sp + 1; i < body.size(); ++i) {
        if (body[i] < U'0' || body[i] > U'9') {
          digits = false;
          break;
        }
        n = std::min(kMaxRepeat, n * 10 + static_cast<int>(body[i] - U'0'));
      }
      if (digits) {
        repeat = n;
        body.resize(sp);
      }
    }
    std::u32string lowered = ascii_lower(body);
    // A modifier takes no repeat: "{Ctrl 2}" matches nothing further down either and is typed
    // literally.
    if (auto mod = lookup_modifier(lowered); mod && repeat == 1) {
      pos_ = close + 1;
      // Modifiers in a row add up: "{Ctrl}{Shift}s" gives 1 | 4 = 5 for the "s".
      std::uint8_t mods = static_cast<std::uint8_t>(pending_ | *mod);
      pending_ = 0;
      if (pos_ < s_.size() && s_[pos_] == U'(') {
        ++pos_;
        // The bits travel as group_mods and no longer as pending_, so in "{Ctrl}(ab)" both letters
        // get Ctrl. A nested group adds its own bits to those of the outer one.
        parse_until(true, static_cast<std::uint8_t>(group_mods | mods));
      } else {
        pending_ = mods;
      }
      return true;
    }
    if (auto named = lookup_named(lowered)) {
      pos_ = close + 1;
      for (int i = 0; i < repeat; ++i) emit_named(*named, group_mods);
      return true;
    }
    // Uses body and not lowered, so "{A}" keeps its capital. This branch also handles "{{}", "{(}"
    // and "{)}".
    if (body.size() == 1) {
      pos_ = close + 1;
      for (int i = 0; i < repeat; ++i) emit_char(body[0], group_mods);
      return true;
    }
    return false;
  }

  // Clearing pending_ here is what limits a modifier to one stroke; the group bits belong to the
  // caller and stay.
  std::uint8_t take_mods(std::uint8_t group_mods) {
    auto m = static_cast<std::uint8_t>(group_mods | pending_);
    pending_ = 0;
    return m;
  }
  void emit_char(char32_t c, std::uint8_t group_mods) {
    KeyStroke k;
    k.kind = KeyStroke::Kind::Character;
    k.character = c;
    k.modifiers = take_mods(group_mods);
    out_.push_back(k);
  }
  void emit_named(NamedKey key, std::uint8_t group_mods) {
    KeyStroke k;
    k.kind = KeyStroke::Kind::Named;
    k.key = key;
    k.modifiers = take_mods(group_mods);
    out_.push_back(k);
  }
  void emit_modifiers_only(std::uint8_t mods) {
    KeyStroke k;
    k.kind = KeyStroke::Kind::ModifiersOnly;
    k.modifiers = mods;
    out_.push_back(k);
  }

  std::u32string s_;
  std::size_t pos_ = 0;
  std::uint8_t pending_ = 0;
  std::vector<KeyStroke> out_;
};

}  // namespace

std::vector<KeyStroke> parse_key_sequence(std::string_view keys) {
  return Parser(text::to_u32(keys)).run();
}

std::string literal_key_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Going byte by byte is fine for UTF-8, since the bytes of a multi-byte character are never
  // equal to an ASCII brace or parenthesis. "a{b" becomes "a{{}b".
  for (char c : text) {
    if (c == '{' || c == '}' || c == '(' || c == ')') {
      out += '{';
      out += c;
      out += '}';
    } else {
      out += c;
    }
  }
  return out;
}

// The names are ones lookup_named() accepts after lowering, so "{" + name + "}" parses back to the
// same key.
std::string key_name(NamedKey key) {
  switch (key) {
    case NamedKey::Enter: return "Enter";
    case NamedKey::Tab: return "Tab";
    case NamedKey::Escape: return "Esc";
    case NamedKey::Delete: return "Delete";
    case NamedKey::Backspace: return "Backspace";
    case NamedKey::Up: return "Up";
    case NamedKey::Down: return "Down";
    case NamedKey::Left: return "Left";
    case NamedKey::Right: return "Right";
    case NamedKey::Home: return "Home";
    case NamedKey::End: return "End";
    case NamedKey::PageUp: return "PageUp";
    case NamedKey::PageDown: return "PageDown";
    case NamedKey::Insert: return "Insert";
    case NamedKey::Space: return "Space";
    case NamedKey::Clear: return "Clear";
    case NamedKey::CapsLock: return "CapsLock";
    case NamedKey::NumLock: return "NumLock";
    case NamedKey::ScrollLock: return "ScrollLock";
    case NamedKey::PrintScreen: return "PrintScreen";
    case NamedKey::Pause: return "Pause";
    case NamedKey::Menu: return "Menu";
    default: break;
  }
  // Only F keys get here, numbered by their distance from F1: F5 is 4 places on, so n = 5.
  int n = static_cast<int>(key) - static_cast<int>(NamedKey::F1) + 1;
  // Appended rather than "F" + …: GCC 12 warns falsely (-Wrestrict) on that form.
  std::string out = "F";
  out += std::to_string(n);
  return out;
}

}  // namespace zelvo::platform
