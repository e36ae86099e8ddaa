#include "mailer.hpp"

#include "crypto.hpp"
#include "platform/files.hpp"
#include "service_settings.hpp"

#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <iostream>
#include <stdexcept>

namespace zelvo::service {

namespace {

std::string safe_name(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') out.push_back(static_cast<char>(c));
    else out.push_back('_');
  }
  return out.substr(0, 64);
}

bool has_line_break(const std::string& s) { return s.find_first_of("\r\n") != std::string::npos; }

struct Upload {
  std::string data;
  std::size_t pos = 0;
};

std::size_t read_upload(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  const std::size_t len = std::min(size * n, u->data.size() - u->pos);
  std::memcpy(buf, u->data.data() + u->pos, len);
  u->pos += len;
  return len;
}

void send_smtp(const SmtpSettings& smtp, const Mail& mail) {
  const std::string from = smtp.from.empty() ? smtp.user : smtp.from;
  if (has_line_break(mail.to) || has_line_break(from)) throw std::runtime_error("invalid address");
  Upload up;
  up.data = "From: <" + from + ">\r\nTo: <" + mail.to + ">\r\nSubject: =?UTF-8?B?" + base64(mail.subject) +
            "?=\r\nMIME-Version: 1.0\r\nContent-Type: text/plain; charset=UTF-8\r\n"
            "Content-Transfer-Encoding: base64\r\n\r\n";
  const std::string b64 = base64(mail.body);
  for (std::size_t i = 0; i < b64.size(); i += 76) up.data += b64.substr(i, 76) + "\r\n";

  CURL* c = curl_easy_init();
  if (!c) throw std::runtime_error("libcurl unavailable");
  char err[CURL_ERROR_SIZE] = {0};
  curl_slist* rcpt = curl_slist_append(nullptr, ("<" + mail.to + ">").c_str());
  curl_easy_setopt(c, CURLOPT_URL, smtp.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 20L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 60L);
  if (!smtp.user.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, smtp.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, smtp.password.c_str());
  }
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, ("<" + from + ">").c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &read_upload);
  curl_easy_setopt(c, CURLOPT_READDATA, &up);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(rcpt);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) throw std::runtime_error(err[0] ? err : curl_easy_strerror(rc));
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
