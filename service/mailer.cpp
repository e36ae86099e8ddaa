/*
 * Delivers one mail in fixed steps: a file name is built from local time, a counter, the purpose
 * and the username, the text goes to the outbox and the console, and last, with an SMTP URL set, a
 * MIME message goes to the mail client. A failed SMTP send reaches the caller as an exception,
 * with the outbox copy already on disk. The mutex covers the naming and its counter alone, so a
 * slow mail server does not hold up other senders.
 */
#include "mailer.hpp"

#include "crypto.hpp"
#include "net/mail_client.hpp"
#include "platform/files.hpp"
#include "service_settings.hpp"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <stdexcept>

namespace zelvo::service {

namespace {

// Works byte by byte, so "a/b" becomes "a_b" and a UTF-8 letter of two bytes becomes two
// underscores. A slash in a username therefore cannot point outside the outbox. The unsigned char
// matters: isalnum is undefined for negative values.
std::string safe_name(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') out.push_back(static_cast<char>(c));
    else out.push_back('_');
  }
  return out.substr(0, 64);
}

bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

void send_smtp(const SmtpSettings& smtp, const Mail& mail) {
  const std::string from = smtp.from.empty() ? smtp.user : smtp.from;
  // A line break in an address would start a new header line. The subject needs no such check, as
  // it is sent in base64.
  if (has_line_break(mail.to) || has_line_break(from)) throw std::runtime_error("invalid address");
  std::string message = "From: <" + from + ">\r\nTo: <" + mail.to + ">\r\nSubject: =?UTF-8?B?" +
                        base64(mail.subject) +
                        "?=\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
                        "Content-Transfer-Encoding: base64\r\n\r\n";
  const std::string b64 = base64(mail.body);
  // MIME allows at most 76 base64 characters a line: 100 characters become lines of 76 and 24.
  for (std::size_t i = 0; i < b64.size(); i += 76) message += b64.substr(i, 76) + "\r\n";

  zelvo::net::MailRequest request;
  request.url = smtp.url;
  request.user = smtp.user;
  request.password = smtp.password;
  request.from = from;
  request.recipients = {mail.to};
  request.message = std::move(message);
  zelvo::net::send_mail(request);
}

}  // namespace

SmtpSettings SmtpSettings::from_environment() {
  SmtpSettings s;
  const ServiceSettings& env = service_settings();
  s.url = env.smtp_url;
  s.user = env.smtp_user;
  s.password = env.smtp_password;
  s.from = env.smtp_from;
  return s;
}

Mailer::Mailer(std::filesystem::path outbox, SmtpSettings smtp)
    : outbox_(std::move(outbox)), smtp_(std::move(smtp)) {
  std::filesystem::create_directories(outbox_);
}

void Mailer::send(const Mail& mail) {
  std::string file_name;
  {
    std::lock_guard lock(mutex_);
    const auto now = std::chrono::system_clock::now();
    const std::time_t t = std::chrono::system_clock::to_time_t(now);
    std::tm tm{};
    localtime_r(&t, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
    const long long ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(now.time_since_epoch()).count() % 1000;
    char seq[48];
    // The counter separates mails of the same millisecond: the seventh mail, at 42 ms, gets
    // ".042-0007". It wraps to 0000 after 9999.
    std::snprintf(seq, sizeof seq, "%s.%03lld-%04llu", stamp, ms, ++counter_ % 10000);
    file_name = std::string(seq) + "-" + mail.purpose + "-" + safe_name(mail.username) + ".txt";
  }
  const std::string content = "To: " + mail.to + "\nSubject: " + mail.subject + "\n\n" + mail.body;
  const std::filesystem::path file = outbox_ / file_name;
  platform::atomic_write_file(file, content, 0644);
  std::cout << "[MAIL] " << file.string() << "\n" << content << "\n[MAIL] ----" << std::endl;
  if (smtp_.configured()) {
    try {
      send_smtp(smtp_, mail);
    } catch (const std::exception& e) {
      std::cerr << "[MAIL] SMTP 发送失败: " << e.what() << std::endl;
      throw std::runtime_error(std::string("邮件发送失败: ") + e.what());
    }
  }
}

}  // namespace zelvo::service
