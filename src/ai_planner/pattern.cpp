// Wraps a PCRE2 expression that is compiled once in the constructor and freed with the object.
// Each match allocates its own match data and only reads the compiled code, so one Pattern can
// serve several threads. The width must be defined before pcre2.h is included, since it selects
// the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "ai_planner/pattern.hpp"

#include <pcre2.h>

#include <stdexcept>

namespace zelvo::planner {

struct Pattern::Impl {
  pcre2_code* code = nullptr;
};

Pattern::Pattern(std::string_view pattern, bool caseless) : impl_(std::make_unique<Impl>()) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  uint32_t options = PCRE2_UTF | PCRE2_UCP;
  if (caseless) options |= PCRE2_CASELESS;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                              &offset, nullptr);
  // The destructor does not run after this throw, but there is no compiled code to free.
  if (impl_->code == nullptr) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof buffer);
    throw std::logic_error("bad pattern " + std::string(pattern) + ": " + reinterpret_cast<char*>(buffer));
  }
}

Pattern::~Pattern() {
  if (impl_ && impl_->code) pcre2_code_free(impl_->code);
}

std::optional<std::vector<std::string>> Pattern::match(std::string_view text) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  // Invalid UTF-8 is not matched (PCRE2 reports an error rather than reading past it).
  const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data,
                             nullptr);
  std::optional<std::vector<std::string>> out;
  if (rc > 0) {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    const uint32_t groups = pcre2_get_ovector_count(data);
    std::vector<std::string> v;
    for (uint32_t i = 0; i < groups; ++i) {
      // The result has one entry per group, so indexes stay fixed; groups that took no part become
      // empty strings. For "(a)|(b)" on "a", rc is 2 and the result is "a", "a", "".
      if (ov[2 * i] == PCRE2_UNSET || static_cast<int>(i) >= rc) {
        v.emplace_back();
      } else {
        v.emplace_back(text.substr(ov[2 * i], ov[2 * i + 1] - ov[2 * i]));
      }
    }
    out = std::move(v);
  }
  pcre2_match_data_free(data);
  return out;
}

bool Pattern::search(std::string_view text) const { return match(text).has_value(); }

}  // namespace zelvo::planner
