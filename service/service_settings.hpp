#pragma once
// Every ZELVO_… environment setting of zelvo-service, read once with its default.
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace zelvo::service {

struct ServiceSettings {
  std::string listen = "127.0.0.1:5208";  // ZELVO_SERVICE_LISTEN
  std::filesystem::path data_dir;          // ZELVO_SERVICE_DATA_DIR (default ~/ZelvoService)
  std::string code_ttl_seconds;            // ZELVO_SERVICE_CODE_TTL_SECONDS (text; checked by main)
  // A PostgreSQL connection string shared by several instances; empty: the SQLite file in
  // the data folder.
  std::string database;  // ZELVO_SERVICE_DATABASE

  // Mail: the outbox only, unless an SMTP server is set.
  std::string smtp_url;       // ZELVO_SMTP_URL
  std::string smtp_user;      // ZELVO_SMTP_USER
  std::string smtp_password;  // ZELVO_SMTP_PASSWORD
  std::string smtp_from;      // ZELVO_SMTP_FROM

  // The AI chat backend (OpenAI-compatible); without one the scripted responder answers.
  std::string ai_url;    // ZELVO_AI_URL
  std::string ai_key;    // ZELVO_AI_KEY
  std::string ai_model;  // ZELVO_AI_MODEL

  // The search endpoint's engine: "{q}" is replaced by the encoded words, else they follow.
  std::string search_url;  // ZELVO_SEARCH_URL (empty: search answers that none is configured)

  // Limits against guessing and flooding (text; checked by main). Code mails per account and
  // code requests per client address count per hour; failed sign-in and reset attempts per
  // account and per address count per 15 minutes, and reaching the limit locks until then.
  std::string code_mails_per_account;     // ZELVO_SERVICE_CODE_MAILS_PER_ACCOUNT (default 10)
  std::string code_requests_per_address;  // ZELVO_SERVICE_CODE_REQUESTS_PER_ADDRESS (default 100)
  std::string failed_signins_per_account;  // ZELVO_SERVICE_FAILED_SIGNINS_PER_ACCOUNT (default 10)
  std::string failed_signins_per_address;  // ZELVO_SERVICE_FAILED_SIGNINS_PER_ADDRESS (default 50)
  // Outbound calls: AI chats and searches one account may have in flight, and the size of
  // one chat turn (the message, and the system prompt).
  std::string outbound_calls_per_account;  // ZELVO_SERVICE_OUTBOUND_CALLS_PER_ACCOUNT (default 4)
  std::string chat_max_bytes;              // ZELVO_SERVICE_CHAT_MAX_BYTES (default 262144)

  static ServiceSettings from_environment();
};

// The service's settings, read from the environment at first use.
const ServiceSettings& service_settings();

}  // namespace zelvo::service
