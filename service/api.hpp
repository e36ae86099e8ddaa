#pragma once
// The routes of zelvo-service: accounts and codes, tenant employees, the AI chat endpoint,
// online machines, client version and packages, and the search endpoint.
#include "ai_responder.hpp"
#include "http_types.hpp"
#include "mailer.hpp"
#include "outbound_pool.hpp"
#include "rate_limiter.hpp"
#include "store.hpp"

#include <filesystem>
#include <functional>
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
  RateRule code_mails_per_account{10, 3600};
  RateRule code_requests_per_address{100, 3600};
  RateRule failed_signins_per_account{10, 900};
  RateRule failed_signins_per_address{50, 900};
  int outbound_calls_per_account = 4;  // AI chats and searches in flight
  std::size_t chat_max_bytes = 256u << 10;
};

class Api {
 public:
  Api(std::filesystem::path data_dir, Store& store, Mailer& mailer, AiResponder& ai,
      ApiLimits limits = {});
  Reply handle(const Request& request);
  // The requests answered without waiting on anything (the health probe); nullopt for the rest.
  std::optional<Reply> quick(const Request& request);
  // The agent channel behind /api/client/online and /api/agent/send.
  void set_agent_channel(AgentChannel* channel) { agent_ = channel; }
  // Ends the calls to outside backends; call it before the server goes.
  void stop_outbound() { outbound_.stop(); }

 private:
  struct Caller {
    std::optional<User> user;
    std::string token_hash;
    Reply refusal;
  };
  Caller authenticate(const Request& request, bool admin_only);

  Reply register_account(const Json& body);
  Reply send_login_code(const Json& body, const std::string& remote);
  Reply login(const Json& body, const std::string& remote);
  Reply change_password(const Caller& caller, const Json& body);
  Reply send_reset_code(const Json& body, const std::string& remote);
  Reply reset_password(const Json& body, const std::string& remote);

  Reply add_employee(const Caller& caller, const Json& body);
  Reply list_employees(const Caller& caller);
  Reply update_employee(const Caller& caller, const Json& body);
  Reply delete_employee(const Caller& caller, const Json& body);
  Reply online_machines(const Caller& caller);
  Reply list_runs(const Request& request);  // GET /api/runs, administrators of the tenant

  Reply ai_chat(const Caller& caller, const Json& body);
  Reply search(const std::string& query);
  // Runs a call to an outside backend on the outbound threads and answers the request from
  // there; refused with 429 while the account has its limit of such calls in flight.
  Reply outbound(long long user_id, const Request& request, std::function<Reply()> call);
  Reply client_version();
  Reply package_file(const std::string& name);

  // Finds the user and checks the password in constant work whether or not the user exists.
  std::optional<User> check_credentials(const std::string& username, const std::string& password);
  Reply mail_code(const User& user, const std::string& purpose);
  // A 429 answer while the account or the client address is locked by failed attempts.
  std::optional<Reply> locked_out(const std::string& username, const std::string& remote);
  void count_failure(const std::string& username, const std::string& remote);
  // A 429 answer when the address asked for too many codes or the account got too many mails.
  std::optional<Reply> too_many_codes(const std::string& username, const std::string& remote);

  std::filesystem::path data_dir_;
  std::filesystem::path packages_dir_;
  Store& store_;
  Mailer& mailer_;
  AiResponder& ai_;
  ApiLimits limits_;
  AgentChannel* agent_ = nullptr;
  RateLimiter limiter_;
  std::mutex outbound_mutex_;
  std::map<long long, int> outbound_in_flight_;  // by user id
  OutboundPool outbound_{32};  // last: its threads end before the members they use

  struct DigestEntry {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type mtime;
    std::string sha256;
  };
  std::mutex digest_mutex_;
  std::map<std::string, DigestEntry> digests_;
};

}  // namespace zelvo::service
