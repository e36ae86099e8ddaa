#include "gui/confirm_dialog.hpp"

#include <QAbstractButton>
#include <QMessageBox>
#include <QTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <memory>

namespace zelvo::gui {

namespace {

constexpr int kLabelChars = 600;  // longer questions get the scrollable box
constexpr int kLabelLines = 12;

// A long question: its first paragraph stays the message, and the whole text goes into the
// box's detail area (read-only, plain, scrollable), so that nothing is cut or pushed off
// screen. Returns the toggle of that area.
QAbstractButton* show_whole_text(QMessageBox* box, const QString& text) {
  const qsizetype blank = text.indexOf(QStringLiteral("\n\n"));
  box->setText(blank > 0 && blank <= kLabelChars ? text.left(blank) : text.left(kLabelChars) + QStringLiteral("…"));
  box->setDetailedText(text);
  if (auto* whole = box->findChild<QTextEdit*>()) {
    whole->setObjectName("confirm_dialog_text");
    whole->setMinimumWidth(560);
    whole->setFixedHeight(240);  // Qt fixes it at 100 pixels
  }
  for (QAbstractButton* b : box->buttons()) {
    if (box->buttonRole(b) == QMessageBox::ActionRole) return b;  // the details toggle
  }
  return nullptr;
}

}  // namespace

void ask_in_dialog(QWidget* parent, const QString& title, const QString& text, std::chrono::milliseconds timeout,
                   std::function<void(bool)> answer) {
  auto* box = new QMessageBox(QMessageBox::Question, title, QString(), QMessageBox::Yes | QMessageBox::No, parent);
  box->setObjectName("confirm_dialog");
  // What the question names (task names, commands) is shown as written, never as markup.
  box->setTextFormat(Qt::PlainText);
  QAbstractButton* details_toggle = nullptr;
  if (text.size() > kLabelChars || text.count(QLatin1Char('\n')) >= kLabelLines)
    details_toggle = show_whole_text(box, text);
  else
    box->setText(text);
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
  if (details_toggle) {
    // Opened once the box is laid out (so that it grows to hold it), and kept open.
    details_toggle->click();
    details_toggle->hide();
  }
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
