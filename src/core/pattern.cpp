// Wraps PCRE2 as a pattern that is compiled once and can be matched many times. The constructor
// stores the compiled code and a match context carrying the limits; match() creates its own match
// data for each call and copies the groups out, so the result does not depend on the text staying
// alive. The code unit width has to be defined before pcre2.h is included.
#define PCRE2_CODE_UNIT_WIDTH 8
#include "core/pattern.hpp"

#include <pcre2.h>

#include <new>
#include <stdexcept>

namespace zelvo {

namespace {

// Generous for the short texts matched here, small enough that a pathological pattern and
// text end in milliseconds instead of running for minutes.
constexpr uint32_t kMatchLimit = 1'000'000;
constexpr uint32_t kDepthLimit = 10'000;

// The caller owns the returned code, which is never null: a failure throws with PCRE2's own
// message.
pcre2_code* compile(std::string_view pattern, uint32_t options) {
  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error,
                                   &offset, nullptr);
  if (code == nullptr) {
    PCRE2_UCHAR buffer[256];
    pcre2_get_error_message(error, buffer, sizeof buffer);
    throw std::logic_error("bad pattern " + std::string(pattern) + ": " + reinterpret_cast<char*>(buffer));
  }
  return code;
}

}  // namespace

struct Pattern::Impl {
  pcre2_code* code = nullptr;
  pcre2_match_context* context = nullptr;

  ~Impl() {
    if (context) pcre2_match_context_free(context);
    if (code) pcre2_code_free(code);
  }
};

Pattern::Pattern(std::string_view pattern, bool caseless) : Pattern(pattern, Options{caseless, true}) {}

Pattern::Pattern(std::string_view pattern, Options options) : impl_(std::make_unique<Impl>()) {
  // Text that is not valid UTF-8 is searched in its valid stretches, never read past.
  uint32_t flags = PCRE2_UTF | PCRE2_MATCH_INVALID_UTF;
  if (options.unicode_classes) flags |= PCRE2_UCP;
  if (options.caseless) flags |= PCRE2_CASELESS;
  impl_->code = compile(pattern, flags);
  impl_->context = pcre2_match_context_create(nullptr);
  // impl_ is already a complete member here, so throwing still frees the compiled code through
  // ~Impl.
  if (impl_->context == nullptr) throw std::bad_alloc();
  pcre2_set_match_limit(impl_->context, kMatchLimit);
  pcre2_set_depth_limit(impl_->context, kDepthLimit);
}

// Defined here because unique_ptr can delete Impl only where its type is complete.
Pattern::~Pattern() = default;

std::optional<std::vector<std::string>> Pattern::match(std::string_view text) const {
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(impl_->code, nullptr);
  if (data == nullptr) throw std::bad_alloc();
  const int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0, 0, data,
                             impl_->context);
  std::optional<std::vector<std::string>> out;
  // A negative rc covers both "no match" and a limit that was hit; the caller sees nothing in
  // either case.
  if (rc > 0) {
    const PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data);
    const uint32_t groups = pcre2_get_ovector_count(data);
    std::vector<std::string> v;
    for (uint32_t i = 0; i < groups; ++i) {
      // rc is one more than the highest group that was set. For (a)|(b)|(c) on "b" it is 3 of 4
      // groups: group 1 is unset and group 3 lies past rc, and both become empty texts.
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

}  // namespace zelvo
