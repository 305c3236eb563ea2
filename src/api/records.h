// What the account API tells about the signed-in account.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace ombrix::api {

struct Traffic {
  base::Time resets_at;
  int64_t up = 0;
  int64_t down = 0;
  std::optional<int64_t> limit;  // none: unlimited
};

struct Access {
  bool active = false;
  std::string reason;  // why access is not active
  std::optional<base::Time> expires_at;
  api::Traffic traffic;
  std::optional<int64_t> device_limit;  // none: no limit
};

struct Grant {
  std::string source;
  std::string tier_name;
  bool live = false;
  std::optional<base::Time> expires_at;
};

struct Device {
  std::string id;
  std::string name;
  std::string platform;
  int64_t up = 0;
  int64_t down = 0;
  std::optional<base::Time> LastSeenAt;
  base::Time created_at;
  bool within_limit = false;
};

struct Me {
  std::string account_id;
  api::Access access;
  std::vector<Device> devices;
  std::vector<Grant> grants;
};

// Member names are matched without regard to case; unknown members are ignored; null or
// missing members take no value.
base::Result<Me> MeFromJson(const base::Json& j);
base::Result<Device> DeviceFromJson(const base::Json& j);

// The traffic figures of the "Subscription-Userinfo" answer header.
struct Usage {
  int64_t upload = 0;
  int64_t download = 0;
  int64_t total = 0;
  std::optional<base::Time> expire;
};
Usage ParseUsage(std::string_view header);

}  // namespace ombrix::api
