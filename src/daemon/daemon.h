// Daemon: the service's central object. It owns the persisted record, the account and server
// data, the running core configuration, the connection state, the last failure and the
// traffic and health figures, and it is the only writer of all of them.
//
// Locks: `op_` serialises everything that changes the running connection and is held across
// network calls; `mu_` guards the fields below it and is held only briefly. Order: op_ before
// mu_. Every change that can alter the status bumps the version and fires the change signal.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "auth/client.h"
#include "auth/login.h"
#include "auth/source.h"
#include "auth/tokens.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/time.h"
#include "corecfg/corecfg.h"
#include "daemon/net.h"
#include "daemon/state.h"
#include "engine/health.h"
#include "engine/host.h"
#include "ipc/http_server.h"
#include "ipc/problem.h"
#include "ipc/records.h"
#include "routing/geosite.h"
#include "update/updater.h"

namespace ombrix::daemon {

using Duration = std::chrono::nanoseconds;

struct Options {
  std::string Version;
  std::filesystem::path StateDir;  // empty: StateDir(), locked down unless set by environment
  auth::Client Auth;               // empty issuer: the service's identity provider
  std::string APIBase;             // empty: the account API client's own default
  http::Client APIHTTP;            // how the account API is reached (trusted certificates)
  std::shared_ptr<engine::Core> Core;
  std::shared_ptr<daemon::Net> Net;
  std::shared_ptr<base::Logger> Log;
  Duration RefreshEvery{};    // zero: 3 hours
  Duration WatchInterface{};  // zero: 5 seconds; negative: no network watch and no retries
  // Measures one server's delay through a single-server core configuration.
  std::function<base::Result<Duration>(const base::Context&, std::string_view config)> Probe;
  std::string GeositeSource;  // "none": the catalogue is never refreshed
  Duration LoginLimit{};      // zero: 15 minutes for a browser sign-in to complete
  // The release feed's settings that are not fixed by the updater (base URL, key, HTTP
  // client); empty: the build's. The installation's kind: empty function, update::Detect.
  apps::Config UpdateFeed;
  std::function<std::shared_ptr<update::Installer>()> DetectInstaller;
};

class Daemon : public std::enable_shared_from_this<Daemon> {
 public:
  static base::Result<std::shared_ptr<Daemon>> New(Options o);

  std::string State();
  base::Error Connect(const base::Context& ctx) { return connect(ctx, false); }
  base::Error connect(const base::Context& ctx, bool automatic);
  base::Error Disconnect();
  base::Error Refresh(const base::Context& ctx);
  base::Error Update(const std::optional<std::string>& selected,
                     const std::optional<bool>& auto_connect,
                     const std::optional<ipc::Routing>& routing);
  base::Result<std::string> BeginLogin(const base::Context& ctx);
  void CancelLogin();
  base::Error PasteLogin(const base::Context& ctx, const std::string& address);
  base::Error Logout(const base::Context& ctx, bool forget);
  base::Error InstallUpdate();
  // Asks the release feed now (the route POST /v1/update/check).
  base::Error CheckUpdate(const base::Context& ctx);

  // The status record, assembled from memory.
  ipc::Status Status();
  // The status version and the change signal, taken together.
  std::pair<uint64_t, base::Signal> Changes();
  // Blocks until the version passes `after`, `limit` passes or `ctx` ends; then the status.
  ipc::Status Wait(const base::Context& ctx, uint64_t after, Duration limit);

  // The local API's request handler, and serving it until `ctx` ends.
  ipc::HttpServer::Handler Handler();
  base::Error Serve(const base::Context& ctx, ipc::Listener listener);

  // The main loop: resumes the connection when asked to, then ticks until `ctx` ends.
  void Run(const base::Context& ctx);

  const Options& options() const { return o_; }

 private:
  friend class DaemonTestPeer;  // tests set the connection's figures directly
  explicit Daemon(Options o);

  // Connection (callers of the first group hold op_).
  void teardown();
  void shutdown();
  void reapply();
  base::Error prepare(const base::Context& ctx);
  base::Error reload(const base::Context& ctx);
  base::Result<api::Device> ensureDevice(const base::Context& ctx, const api::Me& me);
  template <class Op>
  auto call(const base::Context& ctx, Op op) -> decltype(op(ctx));
  base::Error apply();
  std::string probeAll(int64_t mark, const std::string& iface);
  // `tick` is when the watch tick that asks was due; back-off waits are counted from it.
  void retry(const base::Context& ctx, std::chrono::steady_clock::time_point tick);
  bool wantsRetryLocked() const;
  void sample(const base::Context& ctx);
  void watchInterface(const base::Context& ctx, std::chrono::steady_clock::time_point tick);
  void geositeLoop(const base::Context& ctx);
  void awaitLogin(const base::Context& ctx, std::shared_ptr<auth::Login> login);

  // State changes; the *Locked ones need mu_ held.
  void bumpLocked();
  void setStateLocked(const std::string& s);
  void setState(const std::string& s);
  ipc::Problem fail(const base::Error& failure);
  void clearError();
  base::Error persistLocked();
  // Writes `p` as the record on disk; a failure is logged and returned.
  base::Error saveLocked(const Persisted& p);
  base::Error persist();
  bool signedInLocked() const { return src_->Session().has_value(); }
  void saveSession(const std::optional<auth::Tokens>& tokens);

  Options o_;
  Store store_;
  Sealer sealer_;
  std::shared_ptr<base::Logger> log_;
  std::shared_ptr<routing::Geosite> geo_;
  std::unique_ptr<update::Updater> upd_;  // none for builds that do not update
  Tunnel tun_{"Ombrix Connect", "172.19.0.2"};
  std::unique_ptr<auth::Source> src_;
  api::Client api_;

  std::mutex op_;
  std::mutex mu_;
  Persisted p_;
  std::shared_ptr<auth::Login> login_;
  std::optional<api::Me> me_;
  std::optional<api::Device> device_;
  std::vector<corecfg::Server> servers_;
  std::optional<std::string> config_;
  std::string iface_;
  Duration retryWait_{};
  std::chrono::steady_clock::time_point retryAt_{};
  bool retrying_ = false;
  std::string state_ = "disconnected";
  base::Time since_;
  std::string err_;
  std::string errCode_;
  base::Time refreshed_;
  std::vector<engine::Health> health_;
  int64_t up_ = 0;
  int64_t down_ = 0;
  uint64_t version_ = 0;
  base::Signal changed_;
};

}  // namespace ombrix::daemon
