#pragma once
// The window's answer to yes/no questions from worker threads: a modal dialog that does not
// block the caller's event loop and closes itself as "no" when nobody answers in time.
#include "core/confirm.hpp"

#include <QString>

#include <chrono>
#include <functional>

class QWidget;

namespace zelvo::gui {

// Opens the dialog and returns at once; `answer` runs once on this thread (true for yes).
void ask_in_dialog(QWidget* parent, const QString& title, const QString& text, std::chrono::milliseconds timeout,
                   std::function<void(bool)> answer);

// The asker for AppContext::set_confirm_asker: `post` carries the dialog to the user-interface
// thread (the application's after(0, …)).
ConfirmAsker dialog_confirm_asker(QWidget* parent, std::function<void(std::function<void()>)> post);

}  // namespace zelvo::gui
