// The engine's own DNS client: answers the queries the "dns" outbound receives. Each query
// goes to the servers whose domain lists match the name first, then to the servers that
// serve as fallback; DNS over HTTPS (RFC 8484), DNS over TCP and plain UDP servers are
// reached through the routing (as connections of the client's inbound tag). Answers are
// cached for as long as their TTLs allow, and queries for the same question at the same time
// share one upstream exchange.
#pragma once

#include <chrono>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/log.h"
#include "core/config.h"
#include "core/dns_message.h"
#include "core/net.h"

namespace ombrix::core {

class Dispatcher;

class DnsClient : public std::enable_shared_from_this<DnsClient> {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kCacheEntries = 4096;
  static constexpr std::chrono::seconds kExchangeLimit{4};
  static constexpr uint32_t kMaxTtl = 24 * 3600;

  // Runs on `loop`; Answer may be awaited from any other loop. Held by a shared_ptr: a
  // query keeps the client until it ends. `config` must outlive the client.
  DnsClient(const DnsConfig& config, Dispatcher& dispatcher, asio::io_context& loop,
            std::shared_ptr<base::Logger> log);
  ~DnsClient();

  // The answer to a query in wire format: from the cache or a server; FORMERR for a message
  // that is no query, SERVFAIL when no server answers. Empty only when the bytes are too
  // short to answer at all.
  Task<std::string> Answer(std::string query);
  // Drops the connections kept for later queries. Only once the loop no longer runs: they
  // must go before it does.
  void Shutdown();

  struct Counts {
    uint64_t hits = 0, exchanges = 0, shared = 0;
  };
  // Read on the client's loop (or once it is idle).
  Counts counts() const { return counts_; }

  struct Server;
  struct Pending;

 private:
  struct Entry {
    std::string answer;
    std::vector<size_t> ttl_offsets;
    Clock::time_point stored, expires;
    std::list<std::string>::iterator lru;
  };

  Task<std::string> AnswerHere(std::shared_ptr<DnsClient> self, std::string query);
  Task<base::Result<std::string>> Resolve(const dns::Question& q, std::string query);
  Task<base::Result<std::string>> Ask(const dns::Question& q, const std::string& query);
  Task<base::Result<std::string>> Exchange(Server& server, std::string query);
  Task<base::Result<std::string>> ExchangeUdp(Server& server, std::string query);
  Task<base::Result<std::string>> ExchangeTcp(Server& server, std::string query);
  Task<base::Result<std::string>> ExchangeDoh(Server& server, std::string query);
  bool Cached(const std::string& key, std::string& out);
  void Store(const std::string& key, const std::string& answer, const dns::Message& m);

  std::string tag_;
  bool v4_only_ = false, v6_only_ = false;
  std::vector<std::unique_ptr<Server>> servers_;
  Dispatcher& dispatcher_;
  asio::io_context& loop_;
  std::shared_ptr<base::Logger> log_;
  std::shared_ptr<void> tls_;  // the TLS context of the HTTPS servers
  std::unordered_map<std::string, Entry> cache_;
  std::list<std::string> lru_;  // most recently used first
  std::map<std::string, std::shared_ptr<Pending>> pending_;
  Counts counts_;
  uint16_t next_id_ = 1;
};

}  // namespace ombrix::core
