#pragma once
// The routes of zelvo-service: accounts and codes, tenant employees, the AI chat endpoint,
// online machines, client version and packages, and the search endpoint.
#include "ai_responder.hpp"
#include "http_types.hpp"
#include "mailer.hpp"
#include "store.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>

namespace zelvo::service {

class AgentChannel;

struct ApiLimits {
  long long code_ttl_seconds = 600;
  int code_tries = 5;
  long long session_max_age_seconds = 30LL * 24 * 3600;
  int chat_history_turns = 20;
};

class Api {
 public:
  Api(std::filesystem::path data_dir, Store& store, Mailer& mailer, AiResponder& ai,
      ApiLimits limits = {});
  Reply handle(const Request& request);
  // The agent channel behind /api/client/online and /api/agent/send.
  void set_agent_channel(AgentChannel* channel) { agent_ = channel; }

 private:
  struct Caller {
    std::optional<User> user;
    std::string token_hash;
    Reply refusal;
  };
  Caller authenticate(const Request& request, bool admin_only);

  Reply register_account(const Json& body);
  Reply send_login_code(const Json& body);
  Reply login(const Json& body);
  Reply change_password(const Caller& caller, const Json& body);
  Reply send_reset_code(const Json& body);
  Reply reset_password(const Json& body);

  Reply add_employee(const Caller& caller, const Json& body);
  Reply list_employees(const Caller& caller);
  Reply update_employee(const Caller& caller, const Json& body);
  Reply delete_employee(const Caller& caller, const Json& body);
  Reply online_machines(const Caller& caller);
  Reply list_runs(const Request& request);  // GET /api/runs, administrators of the tenant

  Reply ai_chat(const Caller& caller, const Json& body);
  Reply search(const Request& request);
  Reply client_version();
  Reply package_file(const std::string& name);

  // Finds the user and checks the password in constant work whether or not the user exists.
  std::optional<User> check_credentials(const std::string& username, const std::string& password);
  Reply mail_code(const User& user, const std::string& purpose);

  std::filesystem::path data_dir_;
  std::filesystem::path packages_dir_;
  Store& store_;
  Mailer& mailer_;
  AiResponder& ai_;
  ApiLimits limits_;
  AgentChannel* agent_ = nullptr;

  struct DigestEntry {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type mtime;
    std::string sha256;
  };
  std::mutex digest_mutex_;
  std::map<std::string, DigestEntry> digests_;
};

}  // namespace zelvo::service
