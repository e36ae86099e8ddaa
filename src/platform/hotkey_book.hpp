#pragma once
// The bookkeeping the hot-key services share: which keys are grabbed and by whom (a
// callback, waiters), how often each was pressed, and the waits for a press. The system
// part grabs and releases keys; a grabbed key is known by the handle its grab returned
// (an X key code, a Windows hot-key id).
#include "platform/key_sequence.hpp"
#include "platform/types.hpp"

#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace zelvo {
class StopEvent;
}

namespace zelvo::platform {

class HotkeyBook {
 public:
  // Grabs the key; on success sets the handle (never 0).
  using Grab = std::function<Outcome(NamedKey key, unsigned long& handle)>;
  using Release = std::function<void(unsigned long handle)>;
  HotkeyBook(Grab grab, Release release);

  Outcome add(NamedKey key, std::function<void()> callback);
  void remove(NamedKey key);
  Result<bool> wait_for_key(NamedKey key, const StopEvent* stop, double timeout_seconds);
  // From the system's listener: a press or release of the key with this handle. The first
  // press after a release counts (held keys repeat nothing) and runs the callback here;
  // its exceptions are caught and reported on the console.
  void key_event(unsigned long handle, bool down);
  // Forgets every key and returns the handles still grabbed, for the system to release.
  std::vector<unsigned long> take_all();

 private:
  struct Entry {
    unsigned long handle = 0;
    std::function<void()> callback;
    bool grabbed_for_callback = false;
    int waiters = 0;
    unsigned long presses = 0;
    bool down = false;
  };
  Outcome ensure_grab(NamedKey key);
  void release_if_unused(NamedKey key);

  Grab grab_;
  Release release_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<NamedKey, Entry> keys_;  // guarded by mutex_
};

}  // namespace zelvo::platform
