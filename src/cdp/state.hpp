#pragma once
// Shared state behind the public handles (internal to the cdp layer).
//
// BrowserState keeps the tab order, the target infos and the flat sessions; the I/O
// thread updates it from events under `mu`. PageState holds a tab's sessions: its own
// and one per out-of-process iframe (auto-attached).
#include "cdp/connection.hpp"
#include "cdp/frame.hpp"
#include "cdp/types.hpp"
#include "core/json.hpp"

#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace zelvo::cdp {

struct PageState;
struct BrowserState;

struct FrameInfo {
  std::string id;
  std::string parent_id;
  std::string name;
  std::string url;
};

struct SessionState {
  std::string id;                 // flat session id
  std::string target_id;          // page or iframe target (= its root frame id)
  std::string parent_session;     // "" for a tab's own session
  std::weak_ptr<PageState> page;
  bool closed = false;
  bool frames_dirty = true;
  std::vector<FrameInfo> frames;  // this session's frame tree in document order
  std::map<std::string, int> worlds;  // frame id -> isolated world context id
  // Frame element of a child frame as an object of the root frame's world:
  // frame id -> (world context id, object id).
  std::map<std::string, std::pair<int, std::string>> owners;
};

struct PageState : std::enable_shared_from_this<PageState> {
  std::shared_ptr<BrowserState> browser;
  std::string target_id;
  std::mutex attach_mu;
  // Guarded by browser->mu:
  std::shared_ptr<SessionState> main;
  std::vector<std::shared_ptr<SessionState>> children;
  std::vector<Dialog> dialogs;
  std::map<std::string, std::set<std::string>> lifecycle;  // loader id -> lifecycle events
  std::string main_loader;
  bool closed = false;
  // Input state (used by the thread driving the page).
  Point mouse;
  int buttons = 0;
  int modifiers = 0;

  Clock::time_point deadline(std::optional<Ms> timeout) const;
  std::shared_ptr<Connection> conn() const;
  void check_open() const;
  std::shared_ptr<SessionState> session(Clock::time_point deadline);
  Json call(const std::string& method, Json params, Clock::time_point deadline);
  Json call_in(const std::shared_ptr<SessionState>& s, const std::string& method, Json params,
               Clock::time_point deadline);
  // Isolated world of a frame, created (with the element engine) on first use.
  int world(const std::shared_ptr<SessionState>& s, const std::string& frame_id, Clock::time_point deadline);
  // Runtime.callFunctionOn in the frame's world with the given arguments. Returns the
  // RemoteObject ("result"); its "value" when by_value.
  Json run(const std::shared_ptr<SessionState>& s, const std::string& frame_id, const std::string& function,
           const Json& args, Clock::time_point deadline, bool by_value = true);
  std::vector<Frame> frames(Clock::time_point deadline);
  Point frame_offset(const std::shared_ptr<SessionState>& s, const std::string& frame_id,
                     Clock::time_point deadline);
  void scroll_frame_into_view(const std::shared_ptr<SessionState>& s, const std::string& frame_id,
                              Clock::time_point deadline);
  Bytes screenshot(std::optional<Rect> clip, Clock::time_point deadline);
  // The parameters of Input.dispatchMouseEvent; updates the pointer and button state as
  // if the event had been sent.
  Json mouse_event(const std::string& type, double x, double y, MouseButton button, int click_count);
};

struct BrowserState : std::enable_shared_from_this<BrowserState> {
  int port = 0;
  std::string version;
  std::shared_ptr<Connection> connection;

  std::mutex mu;
  std::condition_variable cv;  // notified on every event that changes state
  std::vector<std::string> order;  // page targets in tab order
  std::map<std::string, Json> targets;
  std::map<std::string, std::shared_ptr<PageState>> pages;
  std::map<std::string, std::shared_ptr<SessionState>> sessions;
  std::string default_context;
  std::vector<std::string> made_contexts;  // contexts made through this connection

  std::shared_ptr<Connection> conn();
  Clock::time_point deadline(std::optional<Ms> timeout) const;
  std::shared_ptr<PageState> page_locked(const std::string& target_id);
  void on_event(const std::string& method, const Json& params, const std::string& session);
  void disconnect();
};

// Base64 (OpenSSL) for screenshots.
Bytes decode_base64(const std::string& text);
std::string exception_text(const Json& details);

}  // namespace zelvo::cdp
