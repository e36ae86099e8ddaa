#pragma once
// Errors of the DevTools Protocol client.
//
// Every call either returns its result or throws one of these; nothing blocks past
// the call's time-out. A dead browser or a closed tab is a TargetClosedError of the
// call that met it, a call that ran out of time a TimeoutError.
#include <stdexcept>
#include <string>

namespace zelvo::cdp {

class Error : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The call did not finish within its time-out.
class TimeoutError : public Error {
 public:
  using Error::Error;
};

// The tab, frame or browser the call was aimed at is gone.
class TargetClosedError : public Error {
 public:
  using Error::Error;
};

}  // namespace zelvo::cdp
