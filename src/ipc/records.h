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
  std::string Kind;  // "domain", "ip", "process" or "category"
  std::vector<std::string> Values;
  std::string Action;  // "proxy", "direct" or "block"

  friend bool operator==(const Rule&, const Rule&) = default;
};

struct Routing {
  std::vector<Rule> Rules;
  bool RU = false;
  std::string Default;  // empty means "proxy"

  // The action for all other traffic: Default, or "proxy" when it is empty.
  std::string Otherwise() const { return Default.empty() ? "proxy" : Default; }
  // Whether the built-in Russian set or any rule refers to domain categories.
  bool UsesCategories() const;

  friend bool operator==(const Routing&, const Routing&) = default;
};

struct Access {
  bool Active = false;
  std::string Reason;
  std::string Plan;
  base::Time ExpiresAt;
  int64_t TrafficUsed = 0;
  int64_t TrafficLimit = 0;
  base::Time ResetsAt;
  int64_t DeviceLimit = 0;
  int64_t Devices = 0;

  friend bool operator==(const Access&, const Access&) = default;
};

struct Device {
  std::string ID;
  std::string Name;
  bool WithinLimit = false;

  friend bool operator==(const Device&, const Device&) = default;
};

struct Server {
  std::string Name;
  std::optional<bool> Alive;  // absent until measured
  int64_t Delay = 0;          // milliseconds
  std::string Error;

  friend bool operator==(const Server&, const Server&) = default;
};

struct Geosite {
  std::string Version;
  base::Time Updated;
  int64_t Categories = 0;

  friend bool operator==(const Geosite&, const Geosite&) = default;
};

struct Update {
  std::string Version;
  std::string Changelog;
  bool Mandatory = false;
  bool Installable = false;
  std::string PageURL;
  std::string State;  // "downloading", "installing", "failed"; empty when idle
  float Progress = 0;
  std::string Error;
  base::Time Checked;

  friend bool operator==(const Update&, const Update&) = default;
};

struct Status {
  uint64_t Version = 0;
  std::string DaemonVersion;
  std::string CoreVersion;
  bool SignedIn = false;
  std::string Email;
  std::string Login;
  std::optional<ipc::Access> Access;
  std::optional<ipc::Device> Device;
  std::vector<Server> Servers;
  std::string Selected;
  bool AutoConnect = false;
  std::string State = "disconnected";
  std::string Active;
  base::Time ConnectedAt;
  int64_t Up = 0;
  int64_t Down = 0;
  std::string Error;
  std::string ErrorCode;
  base::Time Refreshed;
  ipc::Routing Routing;
  std::optional<ipc::Geosite> Geosite;
  std::optional<ipc::Update> Update;

  friend bool operator==(const Status&, const Status&) = default;
};

// The body of PUT /v1/settings: an absent field leaves that setting unchanged.
struct Settings {
  std::optional<std::string> Selected;
  std::optional<bool> AutoConnect;
  std::optional<ipc::Routing> Routing;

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
