// The running engine behind core::Instance: a few Asio event loops of one thread each serving
// the inbounds, the observatory and the connections dialled through Dial.
#pragma once

#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/log.h"
#include "core/config.h"
#include "core/core.h"
#include "core/dispatcher.h"
#include "core/dns_client.h"
#include "core/health.h"
#include "core/inbound.h"
#include "core/inbound_tun.h"
#include "core/loops.h"
#include "core/net.h"
#include "core/observatory.h"
#include "core/outbound.h"
#include "core/router.h"
#include "core/stats.h"

namespace ombrix::core {

class RunningInstance final : public Instance {
 public:
  explicit RunningInstance(std::shared_ptr<const Config> config);
  ~RunningInstance() override;

  // Opens the inbounds and starts the threads; on failure nothing stays open.
  base::Error Run();

  base::Error Close() override;
  std::optional<int64_t> Counter(std::string_view name) const override;
  std::vector<Observation> Observatory() const override;
  base::Result<Conn> Dial(const base::Context& ctx, const std::string& host, uint16_t port,
                          std::chrono::milliseconds timeout) override;
  std::optional<uint16_t> InboundPort(std::string_view tag) const override;

 private:
  struct DialState;
  Task<void> DialTask(asio::local::stream_protocol::socket theirs, Target target,
                      std::chrono::milliseconds timeout, std::shared_ptr<DialState> state);
  void OpenLogs();

  std::shared_ptr<const Config> config_;
  std::FILE* error_file_ = nullptr;
  std::FILE* access_file_ = nullptr;
  std::shared_ptr<base::Logger> log_;
  std::shared_ptr<base::Logger> access_;  // null without an access log
  Stats stats_;
  HealthBoard health_;
  std::unique_ptr<Router> router_;
  std::vector<std::unique_ptr<Outbound>> outbounds_;
  std::unique_ptr<Dispatcher> dispatcher_;
  std::shared_ptr<DnsClient> dns_;
  std::vector<std::unique_ptr<TunInbound>> tuns_;  // running connections refer to them
  // Declared after what running coroutines refer to, so that it goes first.
  std::unique_ptr<Loops> loops_;
  // Runs look-ups that block (which program owns a connection) away from the loop.
  std::unique_ptr<asio::thread_pool> blocking_;
  std::vector<std::unique_ptr<MixedInbound>> inbounds_;
  std::unique_ptr<class Observatory> observatory_;
  std::mutex close_mu_;
  bool closed_ = false;
};

}  // namespace ombrix::core
