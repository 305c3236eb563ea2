// The local API's records. Field names are the ones both sides of the API use; ToJson and
// FromJson apply the key rules: "always" keys are always written, "if set" keys are left out
// when empty, false or zero, "if timed" keys when the time is zero. Unknown keys are ignored.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace ombrix::ipc {

struct Rule {
  std::string kind;  // "domain", "ip", "process" or "category"
  std::vector<std::string> values;
  std::string action;  // "proxy", "direct" or "block"

  friend bool operator==(const Rule&, const Rule&) = default;
};

struct Routing {
  std::vector<Rule> rules;
  bool ru = false;
  std::string default_action;  // empty means "proxy"

  // The action for all other traffic: default_action, or "proxy" when it is empty.
  std::string Otherwise() const { return default_action.empty() ? "proxy" : default_action; }
  // Whether the built-in Russian set or any rule refers to domain categories.
  bool UsesCategories() const;

  friend bool operator==(const Routing&, const Routing&) = default;
};

struct Access {
  bool active = false;
  std::string reason;
  std::string plan;
  base::Time expires_at;
  int64_t traffic_used = 0;
  int64_t traffic_limit = 0;
  base::Time resets_at;
  int64_t device_limit = 0;
  int64_t devices = 0;

  friend bool operator==(const Access&, const Access&) = default;
};

struct Device {
  std::string id;
  std::string name;
  bool within_limit = false;

  friend bool operator==(const Device&, const Device&) = default;
};

struct Server {
  std::string name;
  std::optional<bool> alive;  // absent until measured
  int64_t delay = 0;          // milliseconds
  std::string error;

  friend bool operator==(const Server&, const Server&) = default;
};

struct Geosite {
  std::string version;
  base::Time updated;
  int64_t categories = 0;

  friend bool operator==(const Geosite&, const Geosite&) = default;
};

struct Update {
  std::string version;
  std::string changelog;
  bool mandatory = false;
  bool installable = false;
  std::string page_url;
  std::string state;  // "downloading", "installing", "failed"; empty when idle
  float progress = 0;
  std::string error;
  base::Time checked;

  friend bool operator==(const Update&, const Update&) = default;
};

struct Status {
  uint64_t version = 0;
  std::string daemon_version;
  std::string core_version;
  bool signed_in = false;
  std::string email;
  std::string login;
  std::optional<ipc::Access> access;
  std::optional<ipc::Device> device;
  std::vector<Server> servers;
  std::string selected;
  bool auto_connect = false;
  std::string state = "disconnected";
  std::string active;
  base::Time connected_at;
  int64_t up = 0;
  int64_t down = 0;
  std::string error;
  std::string error_code;
  base::Time refreshed;
  ipc::Routing routing;
  std::optional<ipc::Geosite> geosite;
  std::optional<ipc::Update> update;

  friend bool operator==(const Status&, const Status&) = default;
};

// The body of PUT /v1/settings: an absent field leaves that setting unchanged.
struct Settings {
  std::optional<std::string> selected;
  std::optional<bool> auto_connect;
  std::optional<ipc::Routing> routing;

  friend bool operator==(const Settings&, const Settings&) = default;
};

base::Json ToJson(const Rule& r);
base::Json ToJson(const Routing& r);
base::Json ToJson(const Access& a);
base::Json ToJson(const Device& d);
base::Json ToJson(const Server& s);
base::Json ToJson(const Geosite& g);
base::Json ToJson(const Update& u);
base::Json ToJson(const Status& s);
base::Json ToJson(const Settings& s);

// Decoders take a parsed value; a value of the wrong shape is a failure in the decoder's
// words ("json: cannot unmarshal ...").
base::Result<Rule> RuleFromJson(const base::Json& j);
base::Result<Routing> RoutingFromJson(const base::Json& j);
base::Result<Access> AccessFromJson(const base::Json& j);
base::Result<Device> DeviceFromJson(const base::Json& j);
base::Result<Server> ServerFromJson(const base::Json& j);
base::Result<Geosite> GeositeFromJson(const base::Json& j);
base::Result<Update> UpdateFromJson(const base::Json& j);
base::Result<Status> StatusFromJson(const base::Json& j);
base::Result<Settings> SettingsFromJson(const base::Json& j);

}  // namespace ombrix::ipc
