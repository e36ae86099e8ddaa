#include "gui/confirm_dialog.hpp"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QMessageBox>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <memory>

namespace zelvo::gui {

namespace {

constexpr int kLabelChars = 600;  // longer questions get the scrollable box
constexpr int kLabelLines = 12;

// A long question: its first paragraph stays the message, the whole text goes into a
// read-only, scrollable plain-text box under it, so that nothing is cut or pushed off screen.
void add_scrollable_text(QMessageBox* box, const QString& text) {
  const qsizetype blank = text.indexOf(QStringLiteral("\n\n"));
  box->setText(blank > 0 && blank <= kLabelChars ? text.left(blank) : text.left(kLabelChars) + QStringLiteral("…"));
  auto* whole = new QPlainTextEdit(box);
  whole->setObjectName("confirm_dialog_text");
  whole->setReadOnly(true);
  whole->setPlainText(text);
  whole->setMinimumSize(560, 260);
  whole->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  if (auto* grid = qobject_cast<QGridLayout*>(box->layout())) {
    // Above the buttons, across the whole width.
    grid->addWidget(whole, grid->rowCount() - 1, 0, 1, grid->columnCount());
    QLayoutItem* buttons = nullptr;
    for (int i = 0; i < grid->count(); ++i) {
      if (qobject_cast<QDialogButtonBox*>(grid->itemAt(i)->widget())) buttons = grid->itemAt(i);
    }
    if (buttons && buttons->widget()) {
      QWidget* b = buttons->widget();
      grid->removeWidget(b);
      grid->addWidget(b, grid->rowCount(), 0, 1, grid->columnCount());
    }
  }
}

}  // namespace

void ask_in_dialog(QWidget* parent, const QString& title, const QString& text, std::chrono::milliseconds timeout,
                   std::function<void(bool)> answer) {
  auto* box = new QMessageBox(QMessageBox::Question, title, QString(), QMessageBox::Yes | QMessageBox::No, parent);
  box->setObjectName("confirm_dialog");
  // What the question names (task names, commands) is shown as written, never as markup.
  box->setTextFormat(Qt::PlainText);
  if (text.size() > kLabelChars || text.count(QLatin1Char('\n')) >= kLabelLines)
    add_scrollable_text(box, text);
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
