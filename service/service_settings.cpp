/*
 * Copies environment variables into a ServiceSettings, treating an unset variable like an empty
 * one. Only listen keeps its default in that case; the other fields become empty, which their
 * readers must take as "not set". The first service_settings() call does the reading, and later
 * calls return the same object.
 */
#include "service_settings.hpp"

#include <cstdlib>

namespace zelvo::service {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  // A std::string must not be built from a null pointer, which getenv returns for an unset
  // variable.
  return v ? v : "";
}

}  // namespace

ServiceSettings ServiceSettings::from_environment() {
  ServiceSettings s;
  if (std::string v = env("ZELVO_SERVICE_LISTEN"); !v.empty()) s.listen = v;
  s.data_dir = env("ZELVO_SERVICE_DATA_DIR");
  s.code_ttl_seconds = env("ZELVO_SERVICE_CODE_TTL_SECONDS");
  s.database = env("ZELVO_SERVICE_DATABASE");
  s.smtp_url = env("ZELVO_SMTP_URL");
  s.smtp_user = env("ZELVO_SMTP_USER");
  s.smtp_password = env("ZELVO_SMTP_PASSWORD");
  s.smtp_from = env("ZELVO_SMTP_FROM");
  s.ai_url = env("ZELVO_AI_URL");
  s.ai_key = env("ZELVO_AI_KEY");
  s.ai_model = env("ZELVO_AI_MODEL");
  s.search_url = env("ZELVO_SEARCH_URL");
  s.code_mails_per_account = env("ZELVO_SERVICE_CODE_MAILS_PER_ACCOUNT");
  s.code_requests_per_address = env("ZELVO_SERVICE_CODE_REQUESTS_PER_ADDRESS");
  s.failed_signins_per_account = env("ZELVO_SERVICE_FAILED_SIGNINS_PER_ACCOUNT");
  s.failed_signins_per_address = env("ZELVO_SERVICE_FAILED_SIGNINS_PER_ADDRESS");
  s.outbound_calls_per_account = env("ZELVO_SERVICE_OUTBOUND_CALLS_PER_ACCOUNT");
  s.chat_max_bytes = env("ZELVO_SERVICE_CHAT_MAX_BYTES");
  return s;
}

const ServiceSettings& service_settings() {
  // Initialised once even with concurrent first callers; later changes to the environment go
  // unseen.
  static const ServiceSettings settings = ServiceSettings::from_environment();
  return settings;
}

}  // namespace zelvo::service
