/*
 * Builds the running engine from a loaded config, tears it down, and lets a caller dial through
 * it. Start loads the config and calls Run, which opens the logs, wires router, outbounds,
 * dispatcher and DNS client, makes the inbounds listen and starts the loops last. Close undoes
 * this in an order that keeps objects alive for the coroutines still referring to them. Dial hands
 * one end of a socket pair to a coroutine on the main loop and waits on a shared DialState for the
 * outcome; the caller keeps the other end.
 */
#include "core/instance.h"

#include <algorithm>
#include <exception>

#include "core/assets.h"
#include "core/chain.h"
#include "core/outbound_dns.h"
#include "core/relay_stream.h"
#include "core/socket_pair.h"
#include "core/with_timeout.h"

namespace ombrix::core {

namespace {

base::Level ToLevel(LogLevel l) {
  switch (l) {
    case LogLevel::kDebug:
      return base::Level::kDebug;
    case LogLevel::kInfo:
      return base::Level::kInfo;
    case LogLevel::kWarning:
      return base::Level::kWarn;
    case LogLevel::kError:
      return base::Level::kError;
    case LogLevel::kNone:
      // Leaves the switch for the level above all others, as does a value outside the enum.
      break;
  }
  return base::Level(100);  // above every level: nothing is written
}

}  // namespace

// Shared by the thread waiting in Dial and the DialTask coroutine, and held by shared_ptr because
// either may finish first. mu guards the fields: the task sets done and error, the waiter sets
// abandoned.
struct RunningInstance::DialState {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  base::Error error;
};

RunningInstance::RunningInstance(std::shared_ptr<const Config> config)
    : config_(std::move(config)) {}

// Close returns early once closed_ is set, so destroying an instance that was closed by hand does
// nothing more.
RunningInstance::~RunningInstance() { (void)Close(); }

void RunningInstance::OpenLogs() {
  const LogConfig& lc = config_->log;
  std::FILE* out = stderr;
  if (!lc.error.empty() && lc.error != "none") {
    error_file_ = std::fopen(lc.error.c_str(), "a");
    // A file that cannot be opened leaves out at stderr, so errors are still written somewhere.
    if (error_file_ != nullptr) out = error_file_;
  }
  base::Level level = lc.error == "none" ? base::Level(100) : ToLevel(lc.level);
  log_ = std::make_shared<base::Logger>(level, out);
  if (!lc.access.empty() && lc.access != "none") {
    access_file_ = std::fopen(lc.access.c_str(), "a");
    if (access_file_ != nullptr) {
      access_ = std::make_shared<base::Logger>(base::Level::kInfo, access_file_);
    } else {
      log_->Warn("access log", "path", lc.access, "err", "cannot open");
    }
  }
}

base::Error RunningInstance::Run() {
  OpenLogs();
  const Config& c = *config_;
  router_ = std::make_unique<Router>(config_, &health_);
  for (const auto& oc : c.outbounds) {
    outbounds_.push_back(MakeOutbound(oc, RegisterOutbound(stats_, c.stats, oc.tag)));
  }
  dispatcher_ = std::make_unique<Dispatcher>(*router_, outbounds_, log_, access_);
  // hardware_concurrency may return 0 when it cannot tell; the clamp makes that 2 loops, and 16
  // cores give 4.
  loops_ = std::make_unique<Loops>(std::clamp(std::thread::hardware_concurrency(), 2u, 4u));
  static const DnsConfig kNoDns;
  dns_ = std::make_shared<DnsClient>(c.dns ? *c.dns : kNoDns, *dispatcher_, loops_->main(), log_);
  // DNS outbounds need the client, which needs the dispatcher, which needs the outbounds. The
  // circle is broken by building each outbound first and replacing the DNS ones in their slots
  // here, before the loops start; the replacement takes over the same counters.
  for (auto& out : outbounds_) {
    if (out->config().kind == OutboundKind::kDns) {
      out = MakeDnsOutbound(out->config(), out->counters(), dns_);
    }
  }
  for (const auto& ic : c.inbounds) {
    std::string name = ic.tag.empty() ? "inbound" : "inbound " + ic.tag;
    // One look-up thread serves all inbounds, and exists only if the routing has process rules;
    // otherwise the context carries a null pointer.
    if (router_->HasProcessRules() && !blocking_) {
      blocking_ = std::make_unique<asio::thread_pool>(1);
    }
    InboundContext ctx{
        ic.tag, ic.accounts,    dispatcher_.get(), RegisterInbound(stats_, c.stats, ic.tag),
        log_,   blocking_.get()};
    if (ic.kind == InboundKind::kTun) {
      auto tun = std::make_unique<TunInbound>(*loops_, ic, std::move(ctx));
      // An early return leaves earlier inbounds listening; Start then calls Close to release them.
      if (auto e = tun->Listen(); !e.ok()) return Chain(name, e);
      tuns_.push_back(std::move(tun));
      continue;
    }
    auto in = std::make_unique<MixedInbound>(*loops_, ic, std::move(ctx));
    if (auto e = in->Listen(); !e.ok()) return Chain(name, e);
    inbounds_.push_back(std::move(in));
  }
  if (c.observatory) {
    std::vector<Outbound*> subjects;
    for (const auto& out : outbounds_) {
      for (const auto& prefix : c.observatory->selector) {
        if (out->tag().starts_with(prefix)) {
          subjects.push_back(out.get());
          // Stops at the first matching prefix, so an outbound that fits two selectors is observed
          // once.
          break;
        }
      }
    }
    observatory_ = std::make_unique<class Observatory>(loops_->main(), *c.observatory,
                                                       std::move(subjects), health_, log_);
  }
  // Every Listen has succeeded by now, so no inbound serves while a later one could still fail to
  // open.
  for (auto& in : inbounds_) in->Serve();
  for (auto& tun : tuns_) tun->Serve();
  if (observatory_) observatory_->Start();
  loops_->Start();
  log_->Info("started", "core", VersionText(), "inbounds", inbounds_.size(), "outbounds",
             outbounds_.size());
  return {};
}

// Also cleans up after a Run that failed or threw midway, hence the null checks on members that
// may not have been made.
base::Error RunningInstance::Close() {
  std::lock_guard lock(close_mu_);
  if (closed_) return {};
  closed_ = true;
  for (auto& in : inbounds_) in->Stop();
  if (observatory_) observatory_->Stop();
  if (loops_) loops_->Stop();
  if (dns_) dns_->Shutdown();
  // Release is meant for loops that no longer run, so it follows loops_->Stop().
  for (auto& tun : tuns_) tun->Release();
  if (blocking_) blocking_->join();
  inbounds_.clear();
  observatory_.reset();
  loops_.reset();  // ends every connection still open
  // Goes after the loops, whose unfinished connections still refer to the tunnel inbounds. The log
  // files come later still, when no connection is left to write to them.
  tuns_.clear();
  if (error_file_ != nullptr) std::fclose(error_file_);
  if (access_file_ != nullptr) std::fclose(access_file_);
  error_file_ = access_file_ = nullptr;
  return {};
}

std::optional<int64_t> RunningInstance::Counter(std::string_view name) const {
  return stats_.Get(name);
}

std::vector<Observation> RunningInstance::Observatory() const { return health_.All(); }

std::optional<uint16_t> RunningInstance::InboundPort(std::string_view tag) const {
  // Searches the mixed inbounds only: a tunnel's tag gives nullopt, and the first of two equal
  // tags wins.
  for (const auto& in : inbounds_) {
    if (in->tag() == tag) return in->port();
  }
  return std::nullopt;
}

Task<void> RunningInstance::DialTask(asio::local::stream_protocol::socket theirs, Target target,
                                     std::chrono::milliseconds timeout,
                                     std::shared_ptr<DialState> state) {
  std::string no_inbound;  // named values only in co_await: GCC 12 frees temporaries twice
  std::string no_process;
  auto opened = co_await WithTimeout(dispatcher_->Open(no_inbound, target, no_process), timeout);
  {
    // The result is published before relaying begins, so Dial can return while this coroutine
    // carries the data. Checking abandoned under the same lock settles the race with a waiter
    // giving up: either it sees done, or the task sees abandoned and drops the connection.
    std::lock_guard lock(state->mu);
    state->done = true;
    if (!opened.ok()) state->error = opened.error();
    state->cv.notify_all();
    if (state->abandoned || !opened.ok()) co_return;
  }
  RelayCounters counters{{}, opened->outbound->counters()};
  std::string nothing;
  co_await RelayUpstream(theirs, opened->upstream, counters, std::move(nothing), log_.get(),
                         opened->outbound->tag());
}

// Blocks the calling thread until the task reports, so it must not run on the main loop's thread,
// which has to run that task.
base::Result<Conn> RunningInstance::Dial(const base::Context& ctx, const std::string& host,
                                         uint16_t port, std::chrono::milliseconds timeout) {
  {
    std::lock_guard lock(close_mu_);
    if (closed_ || !loops_) return base::Error::New("instance is closed");
  }
  OMBRIX_ASSIGN_OR_RETURN(auto pair, MakeSocketPair());
  Conn mine(pair.first);
  auto strand = asio::make_strand(loops_->main());
  asio::local::stream_protocol::socket theirs(strand);
  boost::system::error_code ec;
  theirs.assign(asio::local::stream_protocol(), pair.second, ec);
  if (ec) {
    ::close(pair.second);
    return base::Errorf("socket: {}", ec.message());
  }
  auto state = std::make_shared<DialState>();
  Target target{host, port};
  asio::co_spawn(strand, DialTask(std::move(theirs), target, timeout, state), asio::detached);
  // The extra 100 ms let the task's own timeout report first: with 5000 ms the waiter gives up at
  // 5100.
  auto deadline = std::chrono::steady_clock::now() + timeout + std::chrono::milliseconds(100);
  std::unique_lock lock(state->mu);
  while (!state->done) {
    if (ctx.Done()) {
      state->abandoned = true;
      return ctx.Err();
    }
    if (std::chrono::steady_clock::now() >= deadline) {
      state->abandoned = true;
      return base::Error::New("timed out");
    }
    // Nothing signals cv when ctx is cancelled, so the wait wakes every 20 ms to check it.
    state->cv.wait_for(lock, std::chrono::milliseconds(20));
  }
  if (!state->error.ok()) return state->error;
  return mine;
}

base::Result<std::unique_ptr<Instance>> Instance::Start(std::string_view config_json,
                                                        std::string asset_folder) {
  Assets assets = Assets::In(std::move(asset_folder));
  OMBRIX_ASSIGN_OR_RETURN(auto config, LoadConfig(config_json, assets));
  auto instance = std::make_unique<RunningInstance>(std::move(config));
  // Declared outside the try so that returned and thrown failures share the clean-up below.
  base::Error e;
  try {
    e = instance->Run();
  } catch (const std::exception& thrown) {
    // Asio throws when an event loop cannot make its own descriptors (the process is out of
    // them), which would otherwise end the whole process.
    e = base::Errorf("start: {}", thrown.what());
  }
  if (!e.ok()) {
    (void)instance->Close();
    return e;
  }
  return std::unique_ptr<Instance>(std::move(instance));
}

}  // namespace ombrix::core
