#pragma once
// Service calls of the team views: each runs on the application's work pool and its
// outcome comes back to the UI thread through the application's deferred call. Once the
// view is gone (or the application shuts down) outcomes are dropped.
#include "core/app_context.hpp"
#include "core/json.hpp"
#include "core/work_pool.hpp"

#include <functional>
#include <memory>
#include <string>

namespace zelvo::gui {

struct CallOutcome {
  Json envelope;
  bool raised = false;
  std::string error;  // the exception's message when raised
  bool ok() const;    // not raised and the envelope's `ok` is true
};

class TeamWorker {
 public:
  explicit TeamWorker(AppContext& app);
  ~TeamWorker();  // on the UI thread: outcomes still under way are dropped
  TeamWorker(const TeamWorker&) = delete;
  TeamWorker& operator=(const TeamWorker&) = delete;

  // When the pool takes no more work, done gets an outcome that says so (raised).
  void run(std::function<Json()> call, std::function<void(const CallOutcome&)> done);

 private:
  AppContext& app_;
  Receiver receiver_;
};

}  // namespace zelvo::gui
