#pragma once
// The meeting point of the chat workspace (the window's "ai" panel, or standard output in
// zelvo-cli ask) and the request pipeline that answers its requests.
//
// ChatView is what the pipeline changes; the pipeline calls it only on the user-interface
// thread (worker threads post through AppContext::after). ChatRequests is what the view asks
// of the pipeline, also on the user-interface thread.
#include <filesystem>
#include <string>
#include <vector>

namespace zelvo::assistant {

class ChatView {
 public:
  virtual ~ChatView() = default;
  // Appends text and two line breaks to the conversation; role is "user", "ai" or "system".
  virtual void append_chat(const std::string& text, const std::string& role) = 0;
  // Replaces the thoughts box with "🧠 " + text.
  virtual void update_thoughts(const std::string& text) = 0;
  // Replaces the result box (a planned step list as JSON indented by 4 spaces).
  virtual void show_result(const std::string& text) = 0;
  // Empties the input box and shrinks it to its smallest height.
  virtual void clear_input() = 0;
  // true: the send button reads "⏳" and, with the voice button, is disabled.
  // false: the buttons are restored (send "➤", voice "🎤", both enabled).
  virtual void set_busy(bool busy) = 0;
  // Empties the attachment list and redraws it.
  virtual void clear_attachments() = 0;
  // The sign-in dialog after the sign-in was taken over (a view without one does nothing).
  virtual void show_login_dialog() = 0;
  // The task check boxes of the main window after a task was saved or extended.
  virtual void refresh_task_list() = 0;
  // A yes/no question shown by the view is answered through AppContext::confirm, not here.
};

class ChatRequests {
 public:
  virtual ~ChatRequests() = default;
  // The send button: the input box's text (untrimmed) and the attached files in list order.
  virtual void send(const std::string& typed, const std::vector<std::filesystem::path>& attachments) = 0;
  // A follow-up request the program makes itself: not shown as a user line, never blocked by
  // the work schedule.
  virtual void send_automatic(const std::string& message) = 0;
  // "清除记忆": the planner forgets the conversation.
  virtual void clear_memory() = 0;
};

}  // namespace zelvo::assistant
