#pragma once
// Text that goes into XML parts: valid UTF-8 with only the characters XML 1.0 allows.
#include <string>
#include <string_view>

namespace zelvo::ooxml {

// Broken UTF-8 sequences become U+FFFD; control characters other than tab and line feed
// (C0, DEL, C1) and the non-characters U+FFFE/U+FFFF are removed.
std::string xml_safe_text(std::string_view s);

}  // namespace zelvo::ooxml
