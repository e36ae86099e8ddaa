#pragma once
// Helpers of the Windows services: UTF-8 inside the program, UTF-16 at every Windows call,
// system error texts, owned handles and environment lookups.
#include <windows.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace zelvo::platform::win {

std::wstring wide(std::string_view utf8);
std::string utf8(std::wstring_view text);
// A path's UTF-8 form, independent of the C runtime's narrow code page.
std::string path_utf8(const std::filesystem::path& p);

// The system's message for an error code, without the trailing line break.
std::string error_text(DWORD code);
std::string last_error_text();

// The variable's value; empty when it is not set.
std::wstring env(const wchar_t* name);
// %NAME% references expanded as the shell expands them.
std::wstring expand_env(const std::wstring& text);

// A kernel handle closed on scope exit (both null and INVALID_HANDLE_VALUE mean none).
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h) {}
  ~Handle() { reset(); }
  Handle(Handle&& o) noexcept : h_(o.release()) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = o.release();
    }
    return *this;
  }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
  HANDLE release() {
    HANDLE h = h_;
    h_ = nullptr;
    return h;
  }
  void reset(HANDLE h = nullptr) {
    if (valid()) ::CloseHandle(h_);
    h_ = h;
  }

 private:
  HANDLE h_ = nullptr;
};

}  // namespace zelvo::platform::win
