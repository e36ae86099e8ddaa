#pragma once
// The result channel of remote runs: messages to the service over the agent channel,
// when one is connected.
#include "core/json.hpp"

#include <functional>
#include <mutex>

namespace zelvo {

class ResultChannel {
 public:
  using ResultSender = std::function<bool(const Json&)>;

  ResultChannel() = default;
  virtual ~ResultChannel() = default;
  ResultChannel(const ResultChannel&) = delete;
  ResultChannel& operator=(const ResultChannel&) = delete;

  // Sends one message over the agent channel when a channel is connected.
  void ws_send_result(const Json& data);
  void set_result_sender(ResultSender sender);

 private:
  mutable std::mutex sender_mutex_;
  ResultSender sender_;
};

}  // namespace zelvo
