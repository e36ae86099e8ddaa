#pragma once
// Tells the service what this machine is doing, for the administrators' online list: a
// "status" frame {"type": "status", "status": "运行中: <task>"} while a run is in
// progress, "" when idle. It looks once a second and sends when the text changed or the
// channel connected again (the service forgets the status of a closed connection).
#include "core/app_context.hpp"
#include "core/json.hpp"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

namespace zelvo::rpa_engine {

class StatusReporter {
 public:
  using Send = std::function<bool(const Json&)>;
  // The number of the open connection (counting from 1), 0 while not connected.
  using Connections = std::function<std::uint64_t()>;

  StatusReporter(AppContext& app, Send send, Connections connections,
                 std::chrono::milliseconds period = std::chrono::seconds(1));
  ~StatusReporter();  // ends and joins the thread
  StatusReporter(const StatusReporter&) = delete;
  StatusReporter& operator=(const StatusReporter&) = delete;

  // The status text of the moment.
  static std::string current_status(const AppContext& app);

 private:
  void loop();

  AppContext& app_;
  Send send_;
  Connections connections_;
  std::chrono::milliseconds period_;
  std::mutex mutex_;
  std::condition_variable cv_;
  bool stop_ = false;
  std::thread thread_;
};

}  // namespace zelvo::rpa_engine
