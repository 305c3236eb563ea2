/*
 * Runs a real daemon for the tests without any outside service. Start fills in the options, lets
 * the customize step replace them and then serves on the socket; WithProviders makes such a step
 * for the fake providers. After Stop, Start can be called again: it builds a new daemon over the
 * same state folder.
 */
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
    o.auth.issuer = idp.Issuer();
    o.auth.http.ca_file = idp.CAFile();
    o.api_base = api.Base();
    o.api_http.ca_file = api.CAFile();
    o.probe = [](const base::Context&, std::string_view) -> base::Result<daemon::Duration> {
      return daemon::Duration(std::chrono::milliseconds(25));
    };
  };
}

base::Error Service::Start() {
  std::filesystem::create_directories(dir() / "state");
  daemon::Options o;
  o.version = "v0.5.2";
  o.state_dir = dir() / "state";
  o.core = core_;
  o.net = net_;
  o.geosite_source = "none";
  o.watch_interface = daemon::Duration(-1);
  // Closed ports on this machine unless a test brings its own providers.
  o.auth.issuer = "https://127.0.0.1:9";
  o.api_base = "https://127.0.0.1:9/api";
  o.update_feed.base_url = "https://127.0.0.1:9/api";
  // Comes after the defaults so that its values win; any option it leaves alone keeps the closed
  // port.
  if (config_.customize) config_.customize(o);
  return served_.Start(std::move(o), socket_);
}

void Service::Stop() {
  served_.Stop();
  std::error_code ignored;
  // The socket may already be gone, which is no error here.
  std::filesystem::remove(socket_, ignored);
}

}  // namespace ombrix::connect::testing
