// The peer of the start-up bench: the smallest Qt 6 program that shows a sign-in dialog
// like the program's (title "登录", 420 × 380, three entries and two buttons).
#include <QApplication>
#include <QDialog>
#include <QFormLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QVBoxLayout>

int main(int argc, char** argv) {
  QApplication app(argc, argv);
  QDialog dialog;
  dialog.setWindowTitle(QStringLiteral("登录"));
  dialog.setFixedSize(420, 380);
  auto* layout = new QVBoxLayout(&dialog);
  layout->addWidget(new QLabel(QStringLiteral("欢迎使用")));
  auto* form = new QFormLayout;
  form->addRow(QStringLiteral("用户名:"), new QLineEdit);
  auto* password = new QLineEdit;
  password->setEchoMode(QLineEdit::Password);
  form->addRow(QStringLiteral("密码:"), password);
  form->addRow(QStringLiteral("验证码:"), new QLineEdit);
  layout->addLayout(form);
  layout->addWidget(new QPushButton(QStringLiteral("发送验证码")));
  layout->addWidget(new QPushButton(QStringLiteral("登录")));
  dialog.show();
  return app.exec();
}
