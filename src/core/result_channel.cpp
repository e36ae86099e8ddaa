/*
 * Hands messages to the current sender, copied under the lock but called outside it, so a slow
 * sender does not block set_result_sender.
 */
#include "core/result_channel.hpp"

namespace zelvo {

void ResultChannel::ws_send_result(const Json& data) {
  ResultSender sender;
  {
    std::lock_guard lock(sender_mutex_);
    sender = sender_;
  }
  if (sender) sender(data);
}

void ResultChannel::set_result_sender(ResultSender sender) {
  std::lock_guard lock(sender_mutex_);
  sender_ = std::move(sender);
}

}  // namespace zelvo
