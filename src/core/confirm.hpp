#pragma once
// Yes/no questions to the user from worker threads. The window answers them with a modal
// dialog, programs without a window as their flags say. A question nobody answers in time
// counts as no, so an unattended machine never waits on a dialog.
#include "core/stop_event.hpp"

#include <chrono>
#include <functional>
#include <string>

namespace zelvo {

inline constexpr std::chrono::seconds kConfirmTimeout{60};

// Shows the question and calls `answer` once, from any thread (true for yes). `timeout` is how
// long the question may stay open; an asker that cannot show it calls answer(false).
using ConfirmAsker = std::function<void(const std::string& title, const std::string& text,
                                        std::chrono::milliseconds timeout, std::function<void(bool)> answer)>;

// The asker of a program without a window: always `yes`, at once.
ConfirmAsker fixed_confirm_answer(bool yes);

// Asks through `asker` and blocks until the answer. False when there is no asker, the answer is
// no, no answer came within `timeout` or `cancel` was set first; a late answer is ignored.
bool ask_and_wait(const ConfirmAsker& asker, const std::string& title, const std::string& text,
                  std::chrono::milliseconds timeout, const StopEvent* cancel = nullptr);

}  // namespace zelvo
