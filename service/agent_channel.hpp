#pragma once
// The agent channel of zelvo-service (/ws/agent): the presence of connected client
// machines, commands from the service to a machine, and the relay of administrator
// commands between machines of one tenant. A machine is signed in when its upgrade request
// carried a valid bearer token; the session is checked again whenever it is used. A machine
// belongs to the tenant that connected it first; another tenant's connection is refused.
//
// Routing and the online list work from memory: the instance holding a connection knows it
// before the upgrade is answered, and with a shared database it has told the other
// instances (through the store's messages) by then as well. The store keeps the presence
// for restarts (those writes may lag behind); an instance reads a tenant's known machines
// from it once and keeps them up to date in memory from then on.
#include "http_types.hpp"
#include "server.hpp"
#include "store.hpp"

#include <chrono>
#include <memory>
#include <string>

namespace zelvo::service {

struct UpgradeRequest;

struct AgentChannelOptions {
  std::chrono::milliseconds reply_timeout{10000};  // POST /api/agent/send
  std::size_t max_message_bytes = 8u << 20;
  std::size_t max_mid_bytes = 128;     // longer machine ids are refused
  std::size_t max_name_chars = 100;    // longer machine names are cut
  int max_json_depth = 64;
  long long session_max_age_seconds = 30LL * 24 * 3600;
  // How often an instance tells the store it is alive, and after how long without that its
  // machines count as offline.
  std::chrono::milliseconds heartbeat{5000};
  long long instance_stale_seconds = 15;
};

class AgentChannel {
 public:
  explicit AgentChannel(Store& store, AgentChannelOptions options = {});
  ~AgentChannel();
  AgentChannel(const AgentChannel&) = delete;
  AgentChannel& operator=(const AgentChannel&) = delete;

  // Takes over an upgrade request on /ws/agent.
  void accept(std::unique_ptr<UpgradeRequest> upgrade);
  // accept() as the server's upgrade handler.
  UpgradeHandler upgrade_handler();
  // Says good-bye to every machine and answers the waiting operator calls when the server stops.
  ShutdownHook shutdown_hook();
  // Lets go of the connected agents. Call it after the server stopped and before its
  // io_context goes: an agent and the channel hold each other.
  void drop_agents();

  // The machines of a tenant for /api/client/online: {id, name, online, status, user,
  // lastSeen}, online ones first, as JSON text.
  std::string machines(long long tenant_id);

  // POST /api/agent/send by a tenant administrator: {"mid": …, "message": {…}} is sent to
  // that machine (here or on another instance) and its reply answered as {"reply": …}
  // through the responder; the returned reply is an immediate refusal or Reply::later().
  Reply operator_send(const User& admin, const Json& body, std::shared_ptr<Responder> responder);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace zelvo::service
