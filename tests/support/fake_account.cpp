/*
 * Plays an account server for client tests: it keeps one account in memory and answers HTTPS
 * requests from it. A request enters Serve, which counts it, applies any failure the test has
 * armed, checks the bearer token and passes it to Route, which picks the handler for the path.
 * Test threads change and read the same state through the public methods, so mu_ guards it. The
 * handlers below Route expect the lock to be held already.
 */
#include "fake_account.h"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "base/json_full.h"
#include "base/time.h"
#include "http/url.h"

namespace ombrix::testing {

using base::Json;

namespace {

Answer JsonAnswer(int status, const Json& body) {
  Answer a(status, body.dump());
  a.headers.emplace_back("Content-Type", "application/json");
  return a;
}

Answer Problem(int status, const std::string& code, const std::string& message) {
  return JsonAnswer(status, Json{{"code", code}, {"message", message}});
}

// A fixed clock for the account's times, so answers are the same on every run.
base::Time At(int64_t seconds) {
  return base::Time::FromUTC(base::Time::Point(std::chrono::seconds(1'767'225'600 + seconds)));
}

// `created` is a sequence number, not a time. Each step becomes one minute after the fixed start,
// so device 3 is dated 180 seconds after it and creation order shows in created_at.
Json DeviceJson(const std::string& id, const std::string& name, const std::string& platform,
                int64_t created, bool within_limit) {
  return {{"id", id},
          {"name", name},
          {"platform", platform},
          {"up", 0},
          {"down", 0},
          {"last_seen_at", nullptr},
          {"created_at", At(created * 60).RFC3339()},
          {"within_limit", within_limit}};
}

}  // namespace

// HTTPS on 127.0.0.1; every request goes to Serve.
FakeAccountAPI::FakeAccountAPI(std::function<bool(const std::string&)> valid_token,
                               unsigned short port)
    : valid_token_(std::move(valid_token)) {
  // mkdtemp writes the chosen name over the X characters, so it needs this writable string, which
  // afterwards holds the real folder path.
  std::string pattern = (std::filesystem::temp_directory_path() / "fake-account-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder");
  ca_dir_ = pattern;
  server_ = std::make_unique<HttpServer>(true, port);
  server_->Fallback([this](const Request& r) { return Serve(r); });
  ca_file_ = ca_dir_ + "/ca.pem";
  std::ofstream(ca_file_) << server_->CertificatePem();
}

FakeAccountAPI::~FakeAccountAPI() {
  // The server goes first because its handler uses this object's state; stopping it also ends
  // stalled requests. The error_code overload then keeps a failed removal from throwing out of the
  // destructor.
  server_.reset();
  std::error_code ec;
  std::filesystem::remove_all(ca_dir_, ec);
}

std::string FakeAccountAPI::Base() const { return server_->Url("/api"); }

std::string FakeAccountAPI::CAFile() const { return ca_file_; }

void FakeAccountAPI::SetAccess(bool active, const std::string& reason) {
  std::lock_guard lock(mu_);
  active_ = active;
  reason_ = reason;
}

void FakeAccountAPI::SetDeviceLimit(std::optional<int64_t> limit) {
  std::lock_guard lock(mu_);
  device_limit_ = limit;
}

void FakeAccountAPI::SetTraffic(int64_t up, int64_t down, std::optional<int64_t> limit) {
  std::lock_guard lock(mu_);
  up_ = up;
  down_ = down;
  traffic_limit_ = limit;
}

void FakeAccountAPI::AddGrant(const std::string& tier, bool live) {
  std::lock_guard lock(mu_);
  grants_.emplace_back(tier, live);
}

// Skips the device limit, so a test can put the account over it. The creation counter is shared
// with CreateDevice, which keeps the two kinds of device in one order.
void FakeAccountAPI::AddDevice(const std::string& id, const std::string& name) {
  std::lock_guard lock(mu_);
  devices_.push_back(Device{id, name, "windows", next_created_++});
}

void FakeAccountAPI::RemoveDevice(const std::string& id) {
  std::lock_guard lock(mu_);
  std::erase_if(devices_, [&](const Device& d) { return d.id == id; });
}

void FakeAccountAPI::SetConfigs(const std::string& body) {
  std::lock_guard lock(mu_);
  configs_ = body;
}

void FakeAccountAPI::Unauthorized(int n) {
  std::lock_guard lock(mu_);
  // Replaces what is left of an earlier count; it does not add to it.
  unauthorized_ = n;
}

void FakeAccountAPI::FailNext(int status, const std::string& body) {
  std::lock_guard lock(mu_);
  fail_next_ = Answer(status, body);
}

void FakeAccountAPI::Stall(bool on) {
  std::lock_guard lock(mu_);
  stall_ = on;
}

std::vector<FakeAccountAPI::Created> FakeAccountAPI::CreatedDevices() const {
  std::lock_guard lock(mu_);
  return created_;
}

std::vector<std::string> FakeAccountAPI::DeviceIDs() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> ids;
  for (const Device& d : devices_) ids.push_back(d.id);
  return ids;
}

int FakeAccountAPI::Hits(const std::string& method, const std::string& path) const {
  // Cutting four characters removes "/api" and keeps the slash, so "/api/v1/me" is looked up as
  // "/v1/me", the form in which Serve counts it.
  std::string below = path.rfind("/api/", 0) == 0 ? path.substr(4) : path;
  std::lock_guard lock(mu_);
  auto it = hits_.find(method + " " + below);
  return it == hits_.end() ? 0 : it->second;
}

std::string FakeAccountAPI::LastUserAgent() const {
  std::lock_guard lock(mu_);
  return last_user_agent_;
}

std::string FakeAccountAPI::LastFormat() const {
  std::lock_guard lock(mu_);
  return last_format_;
}

// The order of the checks matters. A request under /api/ is counted before anything can refuse it,
// so Hits includes stalled and failed ones. A stall wins over FailNext, which wins over
// Unauthorized, and a request taken by an earlier check does not use up a later one.
Answer FakeAccountAPI::Serve(const Request& req) {
  if (req.path.rfind("/api/", 0) != 0) return Problem(404, "not_found", "no such endpoint");
  std::string path = req.path.substr(4);
  {
    std::lock_guard lock(mu_);
    ++hits_[req.method + " " + path];
    last_user_agent_ = req.Header("user-agent");
    if (stall_) {
      Answer hang;
      hang.stall = true;
      return hang;
    }
    if (fail_next_) {
      Answer a = std::move(*fail_next_);
      // Moving the answer out leaves the optional engaged, so the reset is what limits the failure
      // to one request.
      fail_next_.reset();
      return a;
    }
    if (unauthorized_ > 0) {
      --unauthorized_;
      return Problem(401, "unauthorized", "access token refused");
    }
  }
  // The token check runs without the lock: it is the test's own code.
  std::string auth = req.Header("authorization");
  constexpr std::string_view kBearer = "Bearer ";
  if (auth.rfind(kBearer, 0) != 0 || !valid_token_(auth.substr(kBearer.size()))) {
    return Problem(401, "unauthorized", "access token refused");
  }
  // Held through Route and its handlers. std::mutex is not recursive, so they must not call the
  // public methods that lock it.
  std::lock_guard lock(mu_);
  return Route(req, path);
}

// A known path with the wrong method falls out of the branches to the 405 at the end, while an
// unknown path returns 404 at once.
Answer FakeAccountAPI::Route(const Request& req, const std::string& path) {
  constexpr std::string_view kDevices = "/v1/me/devices";
  if (path == "/v1/me") {
    if (req.method == "GET") return MeAnswer();
  } else if (path == kDevices) {
    if (req.method == "POST") return CreateDevice(req.body);
  } else if (path.rfind(std::string(kDevices) + "/", 0) == 0) {
    // The split comes before unescaping, so an escaped slash stays in the id: "a%2Fb/config" gives
    // id "a/b" and tail "/config". With no slash the whole rest is the id, and an id that can't be
    // unescaped is used as sent.
    std::string rest = path.substr(kDevices.size() + 1);
    size_t slash = rest.find('/');
    std::string id = http::PathUnescape(rest.substr(0, slash)).value_or(rest.substr(0, slash));
    std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
    if (tail.empty() && req.method == "DELETE") return DeleteDevice(id);
    if (tail == "/config" && req.method == "GET") {
      last_format_ = http::First(http::ParseQuery(req.query), "format");
      return ConfigAnswer(id);
    }
    if (!tail.empty() && tail != "/config") return Problem(404, "not_found", "no such endpoint");
  } else {
    return Problem(404, "not_found", "no such endpoint");
  }
  return Problem(405, "method_not_allowed", "method not allowed");
}

Answer FakeAccountAPI::MeAnswer() const {
  Json devices = Json::array();
  for (size_t i = 0; i < devices_.size(); ++i) {
    const Device& d = devices_[i];
    // Devices sit in creation order, so the index decides: with a limit of 2, three devices get
    // true, true, false. Without a limit each one is within.
    bool within = !device_limit_ || static_cast<int64_t>(i) < *device_limit_;
    devices.push_back(DeviceJson(d.id, d.name, d.platform, d.created, within));
  }
  Json grants = Json::array();
  for (const auto& [tier, live] : grants_) {
    grants.push_back({{"source", "subscription"},
                      {"tier_name", tier},
                      {"live", live},
                      {"expires_at", At(30 * 86400).RFC3339()}});
  }
  Json traffic = {{"resets_at", At(30 * 86400).RFC3339()},
                  {"up", up_},
                  {"down", down_},
                  {"limit", traffic_limit_ ? Json(*traffic_limit_) : Json(nullptr)}};
  Json access = {{"active", active_},
                 {"reason", reason_},
                 {"expires_at", active_ ? Json(At(30 * 86400).RFC3339()) : Json(nullptr)},
                 {"traffic", traffic},
                 {"device_limit", device_limit_ ? Json(*device_limit_) : Json(nullptr)}};
  return JsonAnswer(
      200, {{"account_id", "acc-1"}, {"access", access}, {"devices", devices}, {"grants", grants}});
}

Answer FakeAccountAPI::CreateDevice(const std::string& body) {
  auto j = base::ParseJson(body);
  if (!j.ok() || !j->is_object()) return Problem(400, "invalid_request", "body is not an object");
  // A missing key and a value that isn't a string both read as empty, so a wrongly typed name is
  // refused like an absent one, while platform and install_id may be empty.
  auto text = [&](const char* key) {
    auto it = j->find(key);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Created created{text("name"), text("platform"), text("install_id")};
  if (created.name.empty()) return Problem(400, "invalid_request", "name is required");
  // Compared before adding: with a limit of 1 and one device present, the request is refused.
  // Refused requests do not reach created_.
  if (device_limit_ && static_cast<int64_t>(devices_.size()) >= *device_limit_) {
    return Problem(403, "device_limit", "the account has reached its device limit");
  }
  created_.push_back(created);
  std::string id;
  // Takes the lowest free number; the empty id forces the first pass. After dev-1 of two devices
  // is deleted, the next device is dev-1 again, though its creation number is new.
  for (int n = 1; id.empty() || Known(id); ++n) id = "dev-" + std::to_string(n);
  devices_.push_back(Device{id, created.name, created.platform, next_created_++});
  const Device& d = devices_.back();
  return JsonAnswer(201, DeviceJson(d.id, d.name, d.platform, d.created, true));
}

Answer FakeAccountAPI::DeleteDevice(const std::string& id) {
  if (!Known(id)) return Problem(404, "not_found", "no such device");
  std::erase_if(devices_, [&](const Device& d) { return d.id == id; });
  return Answer(204);
}

Answer FakeAccountAPI::ConfigAnswer(const std::string& id) const {
  if (!Known(id)) return Problem(404, "not_found", "no such device");
  // JsonAnswer serves here for its status and header. The body is replaced by the test's text as
  // it stands, so it need not be valid JSON.
  Answer a = JsonAnswer(200, Json());
  a.body = configs_;
  // An absent traffic limit goes out as total=0, whereas MeAnswer sends null for it.
  int64_t total = traffic_limit_.value_or(0);
  a.headers.emplace_back("Subscription-Userinfo",
                         "upload=" + std::to_string(up_) + "; download=" + std::to_string(down_) +
                             "; total=" + std::to_string(total) + "; expire=0");
  return a;
}

bool FakeAccountAPI::Known(const std::string& id) const {
  for (const Device& d : devices_) {
    if (d.id == id) return true;
  }
  return false;
}

}  // namespace ombrix::testing
