#pragma once
// Service calls of the team views: each runs on its own worker thread and its outcome
// comes back to the UI thread through the application's deferred call. Once the view is
// gone (or the application shuts down) outcomes are dropped.
#include "core/app_context.hpp"
#include "core/json.hpp"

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
  ~TeamWorker();
  TeamWorker(const TeamWorker&) = delete;
  TeamWorker& operator=(const TeamWorker&) = delete;

  void run(std::function<Json()> call, std::function<void(const CallOutcome&)> done);

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace zelvo::gui
