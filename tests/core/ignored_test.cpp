// Exceptions passed over on purpose: silent unless ZELVO_DEBUG_LOG asks for the debug line.
#include "core/ignored.hpp"
#include "core/settings.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <stdexcept>

namespace zelvo {
namespace {

std::string ignored_line(bool debug, const std::function<void()>& thrower) {
  if (debug)
    ::setenv("ZELVO_DEBUG_LOG", "1", 1);
  else
    ::unsetenv("ZELVO_DEBUG_LOG");
  // Reloading before the capture starts applies the variable and keeps any output of the reload
  // out of the result.
  reload_settings();
  ::testing::internal::CaptureStderr();
  try {
    thrower();
  } catch (...) {
    // The exception is not passed along, so this call has to sit inside the catch block, where the
    // current exception can still be looked up.
    ignore_exception("读取标签页");
  }
  std::string out = ::testing::internal::GetCapturedStderr();
  ::unsetenv("ZELVO_DEBUG_LOG");
  // Puts the settings back to silent for the tests that follow.
  reload_settings();
  return out;
}

// A thrown 42 is no std::exception and has no message, so the line shows the fixed text 未知错误.
TEST(IgnoreException, SaysWhatWasPassedOverOnlyWhenAsked) {
  const struct {
    bool debug;
    std::function<void()> thrower;
    std::string line;
  } cases[] = {
      {true, [] { throw std::runtime_error("target closed"); }, "[debug] 已忽略 (读取标签页): target closed\n"},
      {true, [] { throw 42; }, "[debug] 已忽略 (读取标签页): 未知错误\n"},
      {false, [] { throw std::runtime_error("target closed"); }, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(ignored_line(c.debug, c.thrower), c.line);
}

}  // namespace
}  // namespace zelvo
