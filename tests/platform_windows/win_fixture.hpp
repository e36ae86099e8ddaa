#pragma once
// Helpers of the Windows platform tests: a private temporary folder, this program started
// again as a child helper, and a real top-level window (with an edit control) that records
// the input it receives, pumped on its own thread.
#include <windows.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace wintest {

std::string utf8(const std::wstring& w);
std::wstring wide(const std::string& s);

// A fresh folder under %TEMP%, removed with everything in it at the end.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// This test program, for child processes started in helper mode (see child_main).
std::string self_path();
// Runs the helper modes; returns true (and the exit code) when argv asked for one.
bool child_main(int& exit_code);

std::string read_file(const std::filesystem::path& p);
void write_file(const std::filesystem::path& p, const std::string& bytes);

// Nobody but the current user (and the system) is granted access to the object.
bool has_owner_only_dacl(const std::filesystem::path& p);
// The object's access list as SDDL text, for messages.
std::string sddl_of(const std::filesystem::path& p);

// True when the program runs under Wine rather than on Windows.
bool under_wine();

// Why the desktop tests cannot run here (no display); empty when they can.
std::string desktop_missing();

// A visible window filled with one colour, with an edit control in its left half (its
// control id, which UI Automation gives as its automation id, is kEditId).
inline constexpr int kEditId = 4242;
class TestWindow {
 public:
  TestWindow(const std::wstring& title, COLORREF colour, RECT where);
  ~TestWindow();
  HWND hwnd() const { return hwnd_; }
  HWND edit() const { return edit_; }
  std::wstring edit_text() const;
  // Screen positions of left-button presses in the coloured part, as the window saw them.
  std::vector<POINT> clicks() const;
  int double_clicks() const { return double_clicks_; }
  // The thread that pumps the window (for hot keys and focus).
  DWORD thread_id() const { return thread_id_; }

 private:
  static LRESULT CALLBACK proc(HWND w, UINT msg, WPARAM wp, LPARAM lp);
  std::thread thread_;
  HWND hwnd_ = nullptr;
  HWND edit_ = nullptr;
  DWORD thread_id_ = 0;
  HBRUSH brush_ = nullptr;
  mutable std::mutex mutex_;
  std::vector<POINT> clicks_;
  std::atomic<int> double_clicks_{0};
};

// Waits up to `ms` for the condition, pumping nothing (the windows have their own threads).
template <class F>
bool wait_for(F&& cond, int ms = 3000) {
  for (int waited = 0;; waited += 20) {
    if (cond()) return true;
    if (waited >= ms) return false;
    ::Sleep(20);
  }
}

}  // namespace wintest
