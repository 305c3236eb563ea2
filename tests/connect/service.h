// A signed-out service for the command-line client's tests: a real daemon::Daemon with fake
// core and network, its state in a fresh folder, serving the local API on a socket of its
// own. Tests that need more (an identity provider, an account API) adjust the daemon's
// options through Config::customize before it starts.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <string>

#include "base/context.h"
#include "daemon/daemon.h"
#include "fakes.h"
#include "ipc/client.h"
#include "served_daemon.h"
#include "temp_dir.h"

namespace ombrix::testing {
class FakeIdentityProvider;
class FakeAccountAPI;
}  // namespace ombrix::testing

namespace ombrix::connect::testing {

class Service {
 public:
  struct Config {
    // Called with the options just before the daemon is made.
    std::function<void(daemon::Options&)> customize;
  };

  explicit Service(Config config = {}) : config_(std::move(config)) {}
  // A customize step for a service that signs in with `idp`, syncs the account with `api`
  // and measures every server at 25 ms without reaching it; both must outlive the service.
  static std::function<void(daemon::Options&)> WithProviders(
      const ombrix::testing::FakeIdentityProvider& idp, const ombrix::testing::FakeAccountAPI& api);
  ~Service() { Stop(); }
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Makes the daemon and serves its API; a failure says which step broke.
  base::Error Start();
  // Stops serving; the socket goes away. Harmless when not serving.
  void Stop();

  const std::string& socket() const { return socket_; }
  const std::filesystem::path& dir() const { return tmp_.path(); }
  daemon::Daemon& daemon() { return *served_.daemon(); }
  ipc::Client client() const { return ipc::Client(socket_); }
  daemon::fakes::Core& core() { return *core_; }
  daemon::fakes::Net& net() { return *net_; }
  // Everything the daemon logged so far.
  std::string log() const { return served_.log(); }

 private:
  // Every service of a test has its own folder and socket; the socket's path stays short
  // whatever the test's name, since socket paths are limited to about a hundred bytes.
  static int Next();
  Config config_;
  int id_ = Next();
  ombrix::testing::TempDir tmp_{"ombrix-connect-" + std::to_string(id_)};
  std::string socket_ = (std::filesystem::temp_directory_path() /
                         ("oc-" + std::to_string(::getpid()) + "-" + std::to_string(id_) + ".sock"))
                            .string();
  std::shared_ptr<daemon::fakes::Core> core_ = std::make_shared<daemon::fakes::Core>();
  std::shared_ptr<daemon::fakes::Net> net_ = std::make_shared<daemon::fakes::Net>();
  ombrix::testing::ServedDaemon served_;
};

}  // namespace ombrix::connect::testing
