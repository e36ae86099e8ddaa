// The clipboard on Windows as Unicode text (CF_UNICODETEXT). The text we set belongs to the
// system once the clipboard is closed; a hidden window on its own thread is the owner.
#include "platform/clipboard.hpp"

#include "platform/windows/message_thread.hpp"
#include "platform/windows/win_text.hpp"

#include <chrono>
#include <cstring>
#include <thread>

namespace zelvo::platform {

struct Clipboard::Impl {
  // Null when the window thread could not start; available() tests just this, so the other methods
  // check it before they use the window.
  std::unique_ptr<win::MessageThread> owner;
  std::string reason;
  DWORD sequence = 0;  // the clipboard's sequence number after our last change
  bool set_by_us = false;

  // The clipboard is opened by one program at a time: try for up to a second.
  Outcome open(double timeout_seconds = 1.0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
    // Tries before it looks at the time, so even a tiny time-out gets one attempt.
    for (;;) {
      if (::OpenClipboard(owner->window())) return {};
      if (std::chrono::steady_clock::now() >= deadline)
        return Outcome::failure("the clipboard is in use by another program: " + win::last_error_text());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
};

Clipboard::Clipboard(std::string) : impl_(std::make_unique<Impl>()) {
  impl_->owner = std::make_unique<win::MessageThread>();
  if (!impl_->owner->ok()) {
    // The text is copied before the reset because it comes from the object about to be destroyed.
    impl_->reason = impl_->owner->error();
    impl_->owner.reset();
  }
}

Clipboard::~Clipboard() = default;

bool Clipboard::available() const { return impl_->owner != nullptr; }
const std::string& Clipboard::reason() const { return impl_->reason; }

Outcome Clipboard::set_text(const std::string& utf8) {
  if (!available()) return Outcome::failure(impl_->reason);
  const std::wstring text = win::wide(utf8);
  // One more character for the terminator that CF_UNICODETEXT requires: "abc" takes 4 characters,
  // 8 bytes.
  const std::size_t bytes = (text.size() + 1) * sizeof(wchar_t);
  // The block is filled before the clipboard is opened, so other programs are locked out only
  // briefly.
  HGLOBAL mem = ::GlobalAlloc(GMEM_MOVEABLE, bytes);
  if (!mem) return Outcome::failure("out of memory for the clipboard text");
  void* p = ::GlobalLock(mem);
  std::memcpy(p, text.c_str(), bytes);
  ::GlobalUnlock(mem);
  if (auto st = impl_->open(); !st) {
    ::GlobalFree(mem);
    return st;
  }
  ::EmptyClipboard();
  // On success the system owns the block and it must not be freed here; on failure it is still
  // ours and is freed below.
  const bool ok = ::SetClipboardData(CF_UNICODETEXT, mem) != nullptr;
  // Saved at once, since CloseClipboard may change the last error.
  const DWORD err = ::GetLastError();
  ::CloseClipboard();
  if (!ok) {
    ::GlobalFree(mem);
    return Outcome::failure("the clipboard refused the text: " + win::error_text(err));
  }
  impl_->sequence = ::GetClipboardSequenceNumber();
  impl_->set_by_us = true;
  return {};
}

Result<std::string> Clipboard::text(double timeout_seconds) {
  if (!available()) return Result<std::string>::failure(impl_->reason);
  // A clipboard without text is not an error: it reads as an empty string, without being opened.
  if (!::IsClipboardFormatAvailable(CF_UNICODETEXT)) return std::string();
  if (auto st = impl_->open(timeout_seconds > 0 ? timeout_seconds : 0.001); !st)
    return Result<std::string>::failure(st.error());
  std::string out;
  // The handle stays the clipboard's property, so it is not freed, and the text is copied out
  // before the clipboard closes.
  if (HANDLE h = ::GetClipboardData(CF_UNICODETEXT)) {
    if (const auto* p = static_cast<const wchar_t*>(::GlobalLock(h))) {
      // Limits the search for the terminator to the block, in case another program stored text
      // without one.
      const std::size_t max = ::GlobalSize(h) / sizeof(wchar_t);
      out = win::utf8(std::wstring_view(p, wcsnlen(p, max)));
      ::GlobalUnlock(h);
    }
  }
  ::CloseClipboard();
  return out;
}

Outcome Clipboard::clear() {
  if (!available()) return Outcome::failure(impl_->reason);
  if (auto st = impl_->open(); !st) return st;
  const bool ok = ::EmptyClipboard();
  const DWORD err = ::GetLastError();
  ::CloseClipboard();
  // Emptying makes our window the owner, so the flag is dropped to keep owns() from claiming a
  // text that is gone.
  impl_->set_by_us = false;
  if (!ok) return Outcome::failure("cannot empty the clipboard: " + win::error_text(err));
  return {};
}

// True only while the text from our last set_text is still there. The sequence number rises with
// each change to the clipboard, so it shows a later change even if the owner window is the same.
bool Clipboard::owns() const {
  return available() && impl_->set_by_us && ::GetClipboardOwner() == impl_->owner->window() &&
         ::GetClipboardSequenceNumber() == impl_->sequence;
}

}  // namespace zelvo::platform
