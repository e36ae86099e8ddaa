#pragma once
// Mail of sign-in and reset codes. Every mail is written to <data>/outbox/ as one UTF-8 text
// file and printed on the console; with ZELVO_SMTP_URL set it is also sent over SMTP.
#include <filesystem>
#include <mutex>
#include <string>

namespace zelvo::service {

struct SmtpSettings {
  std::string url;       // ZELVO_SMTP_URL, e.g. "smtps://mail.example.com:465" or "smtp://…:587"
  std::string user;      // ZELVO_SMTP_USER
  std::string password;  // ZELVO_SMTP_PASSWORD
  std::string from;      // ZELVO_SMTP_FROM (default: the user)
  static SmtpSettings from_environment();
  bool configured() const { return !url.empty(); }
};

struct Mail {
  std::string to;
  std::string username;
  std::string purpose;  // "login" or "reset": part of the outbox file name
  std::string subject;
  std::string body;
};

class Mailer {
 public:
  Mailer(std::filesystem::path outbox, SmtpSettings smtp);
  // Throws std::runtime_error when the mail could not be delivered anywhere it should go.
  void send(const Mail& mail);
  const std::filesystem::path& outbox() const { return outbox_; }

 private:
  std::filesystem::path outbox_;
  SmtpSettings smtp_;
  std::mutex mutex_;
  unsigned long long counter_ = 0;
};

}  // namespace zelvo::service
