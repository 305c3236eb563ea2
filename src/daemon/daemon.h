// Daemon: the service's central object. It owns the persisted record, the account and server
// data, the running core configuration, the connection state, the last failure and the
// traffic and health figures, and it is the only writer of all of them. LocalApi serves it.
//
// Every change that can alter the status bumps the version and fires the change signal.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "auth/client.h"
#include "auth/login.h"
#include "auth/source.h"
#include "auth/tokens.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/log.h"
#include "base/result.h"
#include "base/signal.h"
#include "base/time.h"
#include "corecfg/corecfg.h"
#include "daemon/account_data.h"
#include "daemon/connection_state.h"
#include "daemon/net.h"
#include "daemon/platform.h"
#include "daemon/retry_schedule.h"
#include "daemon/state.h"
#include "daemon/traffic.h"
#include "engine/health.h"
#include "engine/host.h"
#include "ipc/problem.h"
#include "ipc/records.h"
#include "routing/geosite.h"
#include "update/updater.h"

namespace ombrix::daemon {

using Duration = std::chrono::nanoseconds;

struct Options {
  std::string version;
  std::filesystem::path state_dir;  // empty: StateDir(), locked down unless set by environment
  auth::Client auth;                // empty issuer: the service's identity provider
  std::string api_base;             // empty: the account API client's own default
  http::Client api_http;            // how the account API is reached (trusted certificates)
  std::shared_ptr<engine::Core> core;
  std::shared_ptr<daemon::Net> net;
  std::shared_ptr<base::Logger> log;
  Duration refresh_every{};    // zero: 3 hours
  Duration watch_interface{};  // zero: 5 seconds; negative: no network watch and no retries
  // Measures one server's delay through a single-server core configuration.
  std::function<base::Result<Duration>(const base::Context&, std::string_view config)> probe;
  std::string geosite_source;  // "none": the catalogue is never refreshed
  Duration login_limit{};      // zero: 15 minutes for a browser sign-in to complete
  // The release feed's settings that are not fixed by the updater (base URL, key, HTTP
  // client); empty: the build's. The installation's kind: empty function, update::Detect.
  apps::Config update_feed;
  std::function<std::shared_ptr<update::Installer>()> detect_installer;
  // The times the daemon reads and waits for; none: the machine's.
  std::shared_ptr<base::Clock> clock;
};

class Daemon : public std::enable_shared_from_this<Daemon> {
 public:
  static base::Result<std::shared_ptr<Daemon>> New(Options o);

  // The local API's operations.
  base::Error Connect(const base::Context& ctx);
  base::Error Disconnect();
  base::Error Refresh(const base::Context& ctx);
  base::Error Update(const base::Context& ctx, const std::optional<std::string>& selected,
                     const std::optional<bool>& auto_connect,
                     const std::optional<ipc::Routing>& routing);
  base::Result<std::string> BeginLogin(const base::Context& ctx);
  void CancelLogin();
  base::Error PasteLogin(const base::Context& ctx, const std::string& address);
  base::Error Logout(const base::Context& ctx, bool forget);
  base::Error InstallUpdate();
  // Asks the release feed now.
  base::Error CheckUpdate(const base::Context& ctx);

  // The status record, assembled from memory.
  ipc::Status Status();
  // The status version and the change signal, taken together.
  std::pair<uint64_t, base::Signal> Changes();

  // The main loop: resumes the connection when asked to, then ticks until `ctx` ends.
  void Run(const base::Context& ctx);

  const Options& options() const { return o_; }

 private:
  explicit Daemon(Options o);

  // Connection (callers of the first group hold op_).
  // Connects unless connected; `retry_tick` marks an automatic attempt made at that watch
  // tick, which is made only while a retry is wanted and its outcome moves the schedule.
  base::Error Establish(const base::Context& ctx, std::optional<base::SteadyTime> retry_tick);
  void Teardown();
  void Shutdown();
  void Reapply(const base::Context& ctx);
  base::Error Prepare(const base::Context& ctx);
  base::Error Reload(const base::Context& ctx);
  base::Result<api::Device> EnsureDevice(const base::Context& ctx, const api::Me& me);
  template <class Op>
  auto CallAccount(const base::Context& ctx, Op op) -> decltype(op(ctx));
  base::Error Apply(const base::Context& ctx);
  std::string ProbeAll(const base::Context& ctx, int64_t mark, const std::string& iface);
  bool WantsRetryLocked() const;
  void Sample(const base::Context& ctx);
  // `tick` is when the watch tick was due.
  void WatchInterface(const base::Context& ctx, base::SteadyTime tick);
  // While connected: reconnects when the default route has moved to another interface.
  void CheckInterface(const base::Context& ctx);
  // Hears of network changes as they happen (when the Net can) and wakes the main loop.
  std::thread HearNetworkChanges(const base::Context& ctx);
  // Sleeps until `until`, the context's end or a heard network change; true for a change.
  bool SleepOrChange(const base::Context& ctx, base::SteadyTime until);
  void GeositeLoop(const base::Context& ctx);
  void AwaitLogin(const base::Context& ctx, std::shared_ptr<auth::Login> login);

  // State changes; the *Locked ones need mu_ held.
  ConnectionState State();
  void BumpLocked();
  void SetStateLocked(ConnectionState s);
  ipc::Problem Fail(const base::Error& failure);
  void ClearError();
  base::Error PersistLocked();
  // Writes `p` as the record on disk; a failure is logged and returned.
  base::Error SaveLocked(const Persisted& p);
  base::Error Persist();
  bool SignedInLocked() const { return src_->Session().has_value(); }
  // The category list's folder, where the core reads it too.
  std::filesystem::path CatalogueDir() const { return o_.state_dir / "geo"; }
  void SaveSession(const std::optional<auth::Tokens>& tokens);

  // Set up by New and never replaced.
  Options o_;
  std::shared_ptr<base::Clock> clock_;
  Store store_;
  Sealer sealer_;
  std::shared_ptr<base::Logger> log_;
  std::shared_ptr<routing::Geosite> geo_;
  std::unique_ptr<update::Updater> upd_;  // none for builds that do not update
  Tunnel tun_{kTunnelName, "172.19.0.2"};
  std::unique_ptr<auth::Source> src_;
  api::Client api_;

  // Locks, taken in this order: op_ before mu_; the updater's and the token source's own
  // locks are never held while they call back into the daemon, so those callbacks may take
  // mu_.
  //
  // op_ serialises everything that changes the running connection, and is held across
  // network calls and the core's start.
  std::mutex op_;
  // mu_ guards everything below it, and is held only briefly: never across a network call.
  std::mutex mu_;
  Persisted p_;
  std::shared_ptr<auth::Login> login_;
  AccountData account_;
  std::optional<std::string> config_;  // the running core configuration
  std::string iface_;                  // the interface the running configuration is bound to
  RetrySchedule retry_;
  ConnectionState state_ = ConnectionState::kDisconnected;
  base::Time since_;
  ipc::Problem failure_;  // empty code: none
  Traffic traffic_;
  uint64_t version_ = 0;
  base::Signal changed_;

  // A heard network change, and the wake-up of the main loop's sleep.
  std::mutex wake_mu_;
  bool net_changed_ = false;
  base::CancelScope wake_;
};

}  // namespace ombrix::daemon
