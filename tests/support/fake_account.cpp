#include "fake_account.h"

#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <stdlib.h>
#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cctype>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <set>
#include <stdexcept>
#include <thread>

#include "base/json.h"
#include "base/time.h"

namespace ombrix::testing {

namespace asio = boost::asio;
namespace beast_http = boost::beast::http;
using tcp = asio::ip::tcp;
using base::Json;

namespace {

std::string Pem(X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, cert);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, n);
  BIO_free(bio);
  return out;
}

std::string Pem(EVP_PKEY* key) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  std::string out(data, n);
  BIO_free(bio);
  return out;
}

// A P-256 certificate for 127.0.0.1 signed by its own key, good for a day: {cert, key}.
std::pair<std::string, std::string> LoopbackCertificate() {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), -600);
  X509_gmtime_adj(X509_getm_notAfter(cert), 86400);
  X509_set_pubkey(cert, key);
  X509_NAME* name = X509_get_subject_name(cert);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("fake account api"), -1, -1, 0);
  X509_set_issuer_name(cert, name);
  X509V3_CTX ext_ctx;
  X509V3_set_ctx_nodb(&ext_ctx);
  X509V3_set_ctx(&ext_ctx, cert, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext =
      X509V3_EXT_conf_nid(nullptr, &ext_ctx, NID_subject_alt_name, "IP:127.0.0.1");
  X509_add_ext(cert, ext, -1);
  X509_EXTENSION_free(ext);
  if (X509_sign(cert, key, EVP_sha256()) == 0) throw std::runtime_error("cannot sign");
  std::pair<std::string, std::string> out{Pem(cert), Pem(key)};
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// %XX escapes decoded ("+" stays, as in a path); a bad escape is kept as it is.
std::string Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    int hi = 0, lo = 0;
    if (s[i] == '%' && i + 2 < s.size() && (hi = HexDigit(s[i + 1])) >= 0 &&
        (lo = HexDigit(s[i + 2])) >= 0) {
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// The value of `name` in a query, decoded; empty when absent.
std::string QueryValue(std::string_view query, std::string_view name) {
  while (!query.empty()) {
    size_t amp = query.find('&');
    std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    size_t eq = piece.find('=');
    if (piece.substr(0, eq) != name) continue;
    if (eq == std::string_view::npos) return {};
    std::string value(piece.substr(eq + 1));
    for (char& c : value) {
      if (c == '+') c = ' ';
    }
    return Unescape(value);
  }
  return {};
}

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

// HTTPS on 127.0.0.1: one thread per connection, every request handed to one function.
class FakeAccountAPI::Server {
 public:
  explicit Server(std::function<Answer(const Request&)> serve)
      : serve_(std::move(serve)),
        acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
        tls_(asio::ssl::context::tls_server) {
    auto [cert, key] = LoopbackCertificate();
    cert_pem_ = cert;
    tls_.use_certificate_chain(asio::buffer(cert));
    tls_.use_private_key(asio::buffer(key), asio::ssl::context::pem);
    port_ = acceptor_.local_endpoint().port();
    accept_thread_ = std::thread([this] { AcceptLoop(); });
  }

  ~Server() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
      // Connections idle between requests would keep their threads reading forever.
      for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
    }
    stopped_.notify_all();
    boost::system::error_code ec;
    tcp::socket wake(io_);
    wake.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), ec);
    accept_thread_.join();
    for (auto& t : sessions_) t.join();
  }

  unsigned short port() const { return port_; }
  const std::string& cert_pem() const { return cert_pem_; }

  // Holds the calling request until the server stops.
  void WaitForStop() {
    std::unique_lock lock(mu_);
    stopped_.wait(lock, [this] { return stopping_; });
  }

 private:
  void AcceptLoop() {
    for (;;) {
      tcp::socket socket(io_);
      boost::system::error_code ec;
      acceptor_.accept(socket, ec);
      std::lock_guard lock(mu_);
      if (ec || stopping_) return;
      open_.insert(socket.native_handle());
      sessions_.emplace_back([this, s = std::move(socket)]() mutable { Session(std::move(s)); });
    }
  }

  void Session(tcp::socket socket) {
    int fd = socket.native_handle();
    asio::ssl::stream<tcp::socket> stream(std::move(socket), tls_);
    boost::system::error_code ec;
    stream.handshake(asio::ssl::stream_base::server, ec);
    if (!ec) ServeRequests(stream);
    std::lock_guard lock(mu_);
    open_.erase(fd);
    boost::system::error_code ignored;
    stream.lowest_layer().close(ignored);
  }

  void ServeRequests(asio::ssl::stream<tcp::socket>& stream) {
    boost::beast::flat_buffer buffer;
    for (;;) {
      beast_http::request<beast_http::string_body> req;
      boost::system::error_code ec;
      beast_http::read(stream, buffer, req, ec);
      if (ec) return;

      Request request;
      request.method = std::string(req.method_string());
      request.target = std::string(req.target());
      size_t q = request.target.find('?');
      request.path = request.target.substr(0, q);
      if (q != std::string::npos) request.query = request.target.substr(q + 1);
      for (const auto& field : req) {
        std::string name(field.name_string());
        for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        request.headers[name] = std::string(field.value());
      }
      request.body = req.body();

      Answer answer = serve_(request);
      if (answer.stall) {
        WaitForStop();
        return;
      }
      beast_http::response<beast_http::string_body> res{
          static_cast<beast_http::status>(answer.status), req.version()};
      res.keep_alive(req.keep_alive());
      for (const auto& [name, value] : answer.headers) res.set(name, value);
      res.body() = std::move(answer.body);
      res.prepare_payload();
      beast_http::write(stream, res, ec);
      if (ec || !req.keep_alive()) return;
    }
  }

  std::function<Answer(const Request&)> serve_;
  asio::io_context io_;
  tcp::acceptor acceptor_;
  asio::ssl::context tls_;
  std::string cert_pem_;
  unsigned short port_ = 0;
  std::mutex mu_;
  std::condition_variable stopped_;
  bool stopping_ = false;
  std::set<int> open_;
  std::vector<std::thread> sessions_;
  std::thread accept_thread_;
};

FakeAccountAPI::FakeAccountAPI(std::function<bool(const std::string&)> valid_token)
    : valid_token_(std::move(valid_token)) {
  std::string pattern = (std::filesystem::temp_directory_path() / "fake-account-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot make a folder");
  ca_dir_ = pattern;
  server_ = std::make_unique<Server>([this](const Request& r) { return Serve(r); });
  ca_file_ = ca_dir_ + "/ca.pem";
  std::ofstream(ca_file_) << server_->cert_pem();
}

FakeAccountAPI::~FakeAccountAPI() {
  server_.reset();
  std::error_code ec;
  std::filesystem::remove_all(ca_dir_, ec);
}

std::string FakeAccountAPI::Base() const {
  return "https://127.0.0.1:" + std::to_string(server_->port()) + "/api";
}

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
  std::lock_guard lock(mu_);
  return Route(req, path);
}

Answer FakeAccountAPI::Route(const Request& req, const std::string& path) {
  constexpr std::string_view kDevices = "/v1/me/devices";
  if (path == "/v1/me") {
    if (req.method == "GET") return MeAnswer();
  } else if (path == kDevices) {
    if (req.method == "POST") return CreateDevice(req.body);
  } else if (path.rfind(std::string(kDevices) + "/", 0) == 0) {
    std::string rest = path.substr(kDevices.size() + 1);
    size_t slash = rest.find('/');
    std::string id = Unescape(rest.substr(0, slash));
    std::string tail = slash == std::string::npos ? "" : rest.substr(slash);
    if (tail.empty() && req.method == "DELETE") return DeleteDevice(id);
    if (tail == "/config" && req.method == "GET") {
      last_format_ = QueryValue(req.query, "format");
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
  auto text = [&](const char* key) {
    auto it = j->find(key);
    return it != j->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  Created created{text("name"), text("platform"), text("install_id")};
  if (created.name.empty()) return Problem(400, "invalid_request", "name is required");
  if (device_limit_ && static_cast<int64_t>(devices_.size()) >= *device_limit_) {
    return Problem(403, "device_limit", "the account has reached its device limit");
  }
  created_.push_back(created);
  std::string id;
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
  Answer a = JsonAnswer(200, Json());
  a.body = configs_;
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
