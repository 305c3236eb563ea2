// The observatory: measures each selected outbound by fetching the probe URL through it
// every interval and keeps the latest result per outbound on the health board.
#pragma once

#include <boost/asio/ssl/context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "core/config.h"
#include "core/health.h"
#include "core/outbound.h"

namespace ombrix::core {

struct ProbeUrl {
  bool tls = false;
  std::string host;
  uint16_t port = 0;
  std::string path;  // with the query, "/" at least
};
base::Result<ProbeUrl> ParseProbeUrl(std::string_view url);

// A TLS client context that checks servers against the system's certificate store.
std::shared_ptr<asio::ssl::context> MakeTlsClientContext();

// One measurement of `out`: alive when an HTTP answer below 400 arrived within `limit`;
// the delay runs from the dial to the answer's status line. https URLs need `tls`.
Task<Observation> ProbeOnce(Outbound& out, const ProbeUrl& url, std::chrono::nanoseconds limit,
                            asio::ssl::context* tls);

class Observatory {
 public:
  Observatory(asio::io_context& io, const ObservatoryConfig& config,
              std::vector<Outbound*> subjects, HealthBoard& board,
              std::shared_ptr<base::Logger> log);
  void Start();
  void Stop();

 private:
  Task<void> Loop();
  Task<void> Measure(Outbound* out);

  asio::io_context& io_;
  ObservatoryConfig config_;
  ProbeUrl url_;
  std::vector<Outbound*> subjects_;
  HealthBoard& board_;
  std::shared_ptr<base::Logger> log_;
  std::shared_ptr<asio::ssl::context> tls_;
  asio::steady_timer timer_;
  bool stopped_ = false;
};

}  // namespace ombrix::core
