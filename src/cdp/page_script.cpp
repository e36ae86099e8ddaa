// The element engine's source (page_script.js, embedded at build time) and its entry call.
#include "cdp/page_script.hpp"

namespace zelvo::cdp {

extern const std::string_view kPageScript;

namespace {

constexpr std::string_view kCall = R"JS(function(a) { return globalThis.__zelvoCdp.run(a); })JS";

}  // namespace

std::string_view page_script() { return kPageScript; }
std::string_view page_script_call() { return kCall; }

}  // namespace zelvo::cdp
