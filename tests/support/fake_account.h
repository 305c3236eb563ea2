// A fake of the account API over HTTPS on 127.0.0.1, holding one account: its access, its
// devices, its grants and the server configurations every device gets. Tests steer the
// account and its failures and read back what the client asked for.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http_server.h"

namespace ombrix::testing {

class FakeAccountAPI {
 public:
  // HTTPS on 127.0.0.1 with its own certificate; a request is authorised when `valid_token`
  // says yes to its bearer token (else 401).
  // `port` 0: any free one.
  explicit FakeAccountAPI(std::function<bool(const std::string&)> valid_token,
                          unsigned short port = 0);
  ~FakeAccountAPI();
  FakeAccountAPI(const FakeAccountAPI&) = delete;
  FakeAccountAPI& operator=(const FakeAccountAPI&) = delete;

  std::string Base() const;    // "https://127.0.0.1:PORT/api"
  std::string CAFile() const;  // PEM file with its certificate

  // Account state; GET /v1/me answers it (devices with within_limit computed: the first
  // device_limit devices in creation order are within).
  void SetAccess(bool active, const std::string& reason = "");
  void SetDeviceLimit(std::optional<int64_t> limit);  // default none
  void SetTraffic(int64_t up, int64_t down, std::optional<int64_t> limit);
  void AddGrant(const std::string& tier, bool live);
  void AddDevice(const std::string& id, const std::string& name);  // an existing device
  void RemoveDevice(const std::string& id);                        // removed "on the account"
  void SetConfigs(const std::string& body);                        // GET .../config answer body
  void Unauthorized(int n);  // the next n requests answer 401 whatever the token
  void FailNext(int status, const std::string& body);  // the next request answers this
  void Stall(bool on);  // requests hang until the server stops (offline tests)

  // POST /v1/me/devices creates a device (id "dev-N"), or 403 {"code":"device_limit",...} when
  // the limit is reached; DELETE /v1/me/devices/{id} removes it or answers 404
  // {"code":"not_found",...}; GET /v1/me/devices/{id}/config answers SetConfigs (404 for
  // unknown ids) and a Subscription-Userinfo header.
  struct Created {
    std::string name, platform, install_id;
  };
  std::vector<Created> CreatedDevices() const;
  std::vector<std::string> DeviceIDs() const;  // in creation order
  // Requests received on `path` below the base as sent ("/v1/me", "/v1/me/devices/a%2Fb";
  // a leading "/api" is accepted too), whatever the answer.
  int Hits(const std::string& method, const std::string& path) const;
  std::string LastUserAgent() const;
  std::string LastFormat() const;  // the "format" query value of the last config request

 private:
  struct Device {
    std::string id, name, platform;
    int64_t created = 0;  // creation order
  };

  Answer Serve(const Request& req);
  Answer Route(const Request& req, const std::string& path);
  Answer MeAnswer() const;
  Answer CreateDevice(const std::string& body);
  Answer DeleteDevice(const std::string& id);
  Answer ConfigAnswer(const std::string& id) const;
  bool Known(const std::string& id) const;

  std::function<bool(const std::string&)> valid_token_;
  mutable std::mutex mu_;
  bool active_ = true;
  std::string reason_;
  std::optional<int64_t> device_limit_;
  int64_t up_ = 0, down_ = 0;
  std::optional<int64_t> traffic_limit_;
  std::vector<std::pair<std::string, bool>> grants_;
  std::vector<Device> devices_;
  int64_t next_created_ = 0;
  std::string configs_ = "[]";
  int unauthorized_ = 0;
  std::optional<Answer> fail_next_;
  bool stall_ = false;
  std::vector<Created> created_;
  std::map<std::string, int> hits_;
  std::string last_user_agent_, last_format_;
  std::string ca_dir_, ca_file_;
  std::unique_ptr<HttpServer> server_;  // last: it stops before the state goes
};

}  // namespace ombrix::testing
