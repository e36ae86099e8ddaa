#include "gui/confirm_dialog.hpp"

#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <memory>

namespace zelvo::gui {

void ask_in_dialog(QWidget* parent, const QString& title, const QString& text, std::chrono::milliseconds timeout,
                   std::function<void(bool)> answer) {
  auto* box = new QMessageBox(QMessageBox::Question, title, text, QMessageBox::Yes | QMessageBox::No, parent);
  box->setObjectName("confirm_dialog");
  box->setAttribute(Qt::WA_DeleteOnClose);
  box->setWindowModality(Qt::ApplicationModal);
  box->button(QMessageBox::Yes)->setText(QStringLiteral("是"));
  box->button(QMessageBox::No)->setText(QStringLiteral("否"));
  box->setDefaultButton(QMessageBox::No);
  // Closed by the time-out or the window's end, no button was pressed: that is a no.
  auto answered = std::make_shared<bool>(false);
  QObject::connect(box, &QMessageBox::finished, box, [box, answer, answered](int) {
    if (*answered) return;
    *answered = true;
    answer(box->clickedButton() == box->button(QMessageBox::Yes));
  });
  QPointer<QMessageBox> guard(box);
  QTimer::singleShot(timeout, box, [guard] {
    if (guard) guard->done(QMessageBox::No);
  });
  box->open();
}

ConfirmAsker dialog_confirm_asker(QWidget* parent, std::function<void(std::function<void()>)> post) {
  QPointer<QWidget> owner(parent);
  return [owner, post](const std::string& title, const std::string& text, std::chrono::milliseconds timeout,
                       std::function<void(bool)> answer) {
    post([owner, title, text, timeout, answer] {
      if (!owner) {
        answer(false);
        return;
      }
      ask_in_dialog(owner, QString::fromStdString(title), QString::fromStdString(text), timeout, answer);
    });
  };
}

}  // namespace zelvo::gui
