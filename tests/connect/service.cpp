#include "service.h"

#include <atomic>
#include <system_error>

#include "fake_account.h"
#include "fake_idp.h"

namespace ombrix::connect::testing {

int Service::Next() {
  static std::atomic<int> next{0};
  return next++;
}

std::function<void(daemon::Options&)> Service::WithProviders(
    const ombrix::testing::FakeIdentityProvider& idp, const ombrix::testing::FakeAccountAPI& api) {
  return [&idp, &api](daemon::Options& o) {
    o.Auth.Issuer = idp.Issuer();
    o.Auth.HTTP.ca_file = idp.CAFile();
    o.APIBase = api.Base();
    o.APIHTTP.ca_file = api.CAFile();
    o.Probe = [](const base::Context&, std::string_view) -> base::Result<daemon::Duration> {
      return daemon::Duration(std::chrono::milliseconds(25));
    };
  };
}

base::Error Service::Start() {
  std::filesystem::create_directories(dir() / "state");
  daemon::Options o;
  o.Version = "v0.5.2";
  o.StateDir = dir() / "state";
  o.Core = core_;
  o.Net = net_;
  o.GeositeSource = "none";
  o.WatchInterface = daemon::Duration(-1);
  // Closed ports on this machine unless a test brings its own providers.
  o.Auth.Issuer = "https://127.0.0.1:9";
  o.APIBase = "https://127.0.0.1:9/api";
  o.UpdateFeed.BaseURL = "https://127.0.0.1:9/api";
  if (config_.customize) config_.customize(o);
  return served_.Start(std::move(o), socket_);
}

void Service::Stop() {
  served_.Stop();
  std::error_code ignored;
  std::filesystem::remove(socket_, ignored);
}

}  // namespace ombrix::connect::testing
