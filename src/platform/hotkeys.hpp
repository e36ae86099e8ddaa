#pragma once
// Global hotkeys: keys grabbed on the whole desktop (XGrabKey on the root window on X11,
// RegisterHotKey on Windows),
// delivered to callbacks on a listener thread, plus a blocking wait for one key.
#include "platform/key_sequence.hpp"
#include "platform/types.hpp"

#include <functional>
#include <memory>
#include <string>

namespace zelvo {
class StopEvent;
}

namespace zelvo::platform {

class GlobalHotkeys {
 public:
  explicit GlobalHotkeys(std::string display = {});  // empty: $DISPLAY
  ~GlobalHotkeys();
  GlobalHotkeys(const GlobalHotkeys&) = delete;
  GlobalHotkeys& operator=(const GlobalHotkeys&) = delete;

  bool available() const;
  const std::string& reason() const;

  // Grabs the key (no modifiers; NumLock and CapsLock do not matter). The callback runs on
  // the listener thread once per press (held keys do not repeat it); exceptions it throws
  // are caught and reported on the console. Fails when another program holds the key.
  Outcome add(NamedKey key, std::function<void()> callback);
  void remove(NamedKey key);

  // Blocks until the key is pressed (true), or until stop is set or timeout_seconds pass
  // (false). A negative timeout waits without limit. Grabs the key for the wait when it is
  // not grabbed yet; the error says when that fails.
  Result<bool> wait_for_key(NamedKey key, const StopEvent* stop, double timeout_seconds = -1);

 private:
  struct Impl;
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelvo::platform
