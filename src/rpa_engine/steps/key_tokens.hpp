#pragma once
// The key-token language of the keyboard step: literal text and brace tokens such as
// "{Enter}" or "{Ctrl}{a}" (two tokens in a row are one combination, "Control+a").
#include "rpa_engine/engine/placeholders.hpp"

#include <string>
#include <vector>

namespace zelvo::rpa_engine {

struct KeyPiece {
  bool is_token = false;
  std::string text;         // literal text, or the token as written ("{Ctrl+a}")
  std::string combination;  // tokens: the key names mapped and joined by "+"
};

// Splits at tokens ("{", a letter, anything but "}", "}"), drops empty pieces, merges
// pairs of adjacent tokens and maps the key names ("Ctrl" -> "Control", "Win" -> "Meta",
// "Del" -> "Delete", "Esc" -> "Escape", "Ins" -> "Insert"; others unchanged).
std::vector<KeyPiece> parse_key_tokens(const std::string& keys);
// The same for a substituted key text: tokens come only from the written pieces; what a
// variable brought in is one literal piece, braces and all ("{Win}r" types those letters).
std::vector<KeyPiece> parse_key_tokens(const std::vector<InjectedPiece>& pieces);

// The keys as a log line may show them when they go into a password field: every
// literal piece replaced by "******", tokens kept.
std::string mask_key_text(const std::vector<KeyPiece>& pieces);
// The same with only the literal pieces whose flag is set replaced.
std::string mask_key_text(const std::vector<KeyPiece>& pieces, const std::vector<bool>& masked);

}  // namespace zelvo::rpa_engine
