// The clipboard on Windows, read back through the system's own calls as another program would.
#include "platform/clipboard.hpp"
#include "platform_windows/win_fixture.hpp"

#include <gtest/gtest.h>

using namespace zelvo::platform;

namespace {

std::wstring system_clipboard_text() {
  std::wstring out;
  for (int i = 0; i < 50 && !::OpenClipboard(nullptr); ++i) ::Sleep(20);
  if (HANDLE h = ::GetClipboardData(CF_UNICODETEXT)) {
    out = static_cast<const wchar_t*>(::GlobalLock(h));
    ::GlobalUnlock(h);
  }
  ::CloseClipboard();
  return out;
}

}  // namespace

TEST(WinClipboard, TextRoundTripOwnershipAndClear) {
  Clipboard clip;
  ASSERT_TRUE(clip.available()) << clip.reason();
  const std::string text = "第一行\r\n second line 😀 {Ctrl}";
  ASSERT_TRUE(clip.set_text(text).ok());
  EXPECT_EQ(system_clipboard_text(), wintest::wide(text));
  auto back = clip.text();
  ASSERT_TRUE(back.ok()) << back.error();
  EXPECT_EQ(*back, text);
  EXPECT_TRUE(clip.owns());

  {
    Clipboard other;
    ASSERT_TRUE(other.set_text("other").ok());
    EXPECT_FALSE(clip.owns());
    EXPECT_EQ(*clip.text(), "other");
  }
  // The text stays on the clipboard after its owner is gone.
  EXPECT_EQ(system_clipboard_text(), L"other");

  ASSERT_TRUE(clip.clear().ok());
  EXPECT_EQ(*clip.text(), "");
}
