/*
 * Sends one mail over SMTP through libcurl and blocks until the transfer ends. The message is not
 * copied up front: read_upload hands it to libcurl piece by piece from the request's own string,
 * and Upload remembers the position between calls.
 */
#include "net/mail_client.hpp"

#include "net/curl_handle.hpp"
#include "net/http_client.hpp"

#include <cstring>
#include <stdexcept>

namespace zelvo::net {

namespace {

struct Upload {
  const std::string* data = nullptr;
  std::size_t pos = 0;
};

// Returning 0 tells libcurl that the upload is complete. A 40000-byte message read through a
// 16384-byte buffer goes out as 16384, 16384 and 7232 bytes.
std::size_t read_upload(char* buf, std::size_t size, std::size_t n, void* user) {
  auto* u = static_cast<Upload*>(user);
  const std::size_t len = std::min(size * n, u->data->size() - u->pos);
  std::memcpy(buf, u->data->data() + u->pos, len);
  u->pos += len;
  return len;
}

}  // namespace

void send_mail(const MailRequest& request) {
  global_init();
  CurlHandle curl(curl_easy_init());
  if (!curl) throw std::runtime_error("libcurl unavailable");
  CURL* c = curl.get();
  std::vector<std::string> bracketed;
  for (const std::string& to : request.recipients) bracketed.push_back("<" + to + ">");
  // libcurl keeps the pointer without copying the list, so the list must live until
  // curl_easy_perform has returned.
  const CurlList rcpt = make_list(bracketed);
  const std::string from = "<" + request.from + ">";
  Upload up{&request.message, 0};
  char err[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(c, CURLOPT_URL, request.url.c_str());
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, err);
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp,smtps");
  // The login and the mail never travel in clear text.
  curl_easy_setopt(c, CURLOPT_USE_SSL, static_cast<long>(CURLUSESSL_ALL));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, request.connect_timeout_seconds);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, request.timeout_seconds);
  if (!request.user.empty()) {
    curl_easy_setopt(c, CURLOPT_USERNAME, request.user.c_str());
    curl_easy_setopt(c, CURLOPT_PASSWORD, request.password.c_str());
  }
  curl_easy_setopt(c, CURLOPT_MAIL_FROM, from.c_str());
  curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &read_upload);
  curl_easy_setopt(c, CURLOPT_READDATA, &up);
  curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
  const CURLcode rc = curl_easy_perform(c);
  // err can stay empty on a failure, and the general text for the code is used then.
  if (rc != CURLE_OK) throw std::runtime_error(err[0] ? err : curl_easy_strerror(rc));
}

}  // namespace zelvo::net
