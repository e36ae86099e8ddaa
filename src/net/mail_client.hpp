#pragma once
// Sends one mail over SMTP (libcurl): smtp:// with STARTTLS required, or smtps://.
#include <string>
#include <vector>

namespace zelvo::net {

struct MailRequest {
  std::string url;  // smtp://host:587 or smtps://host:465
  std::string user;  // empty: no login
  std::string password;
  std::string from;                     // the envelope sender, without angle brackets
  std::vector<std::string> recipients;  // without angle brackets
  std::string message;                  // headers and body, CRLF line ends
  long connect_timeout_seconds = 20;
  long timeout_seconds = 60;  // the whole transfer
};

// Throws std::runtime_error with libcurl's message when the mail was not accepted.
void send_mail(const MailRequest& request);

}  // namespace zelvo::net
