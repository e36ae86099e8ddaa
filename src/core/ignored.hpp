#pragma once
// For a catch block whose exception is passed over on purpose: says so in the code and,
// with ZELVO_DEBUG_LOG=1, writes what was passed over to standard error:
//   "[debug] 已忽略 (<what>): <the exception's message>"
#include <string_view>

namespace zelvo {

// Call inside the catch block (it reads the exception being handled).
void ignore_exception(std::string_view what) noexcept;

}  // namespace zelvo
