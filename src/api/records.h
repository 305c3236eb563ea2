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
  base::Time ResetsAt;
  int64_t Up = 0;
  int64_t Down = 0;
  std::optional<int64_t> Limit;  // none: unlimited
};

struct Access {
  bool Active = false;
  std::string Reason;  // why access is not active
  std::optional<base::Time> ExpiresAt;
  api::Traffic Traffic;
  std::optional<int64_t> DeviceLimit;  // none: no limit
};

struct Grant {
  std::string Source;
  std::string TierName;
  bool Live = false;
  std::optional<base::Time> ExpiresAt;
};

struct Device {
  std::string ID;
  std::string Name;
  std::string Platform;
  int64_t Up = 0;
  int64_t Down = 0;
  std::optional<base::Time> LastSeenAt;
  base::Time CreatedAt;
  bool WithinLimit = false;
};

struct Me {
  std::string AccountID;
  api::Access Access;
  std::vector<Device> Devices;
  std::vector<Grant> Grants;
};

// Member names are matched without regard to case; unknown members are ignored; null or
// missing members take no value.
base::Result<Me> MeFromJson(const base::Json& j);
base::Result<Device> DeviceFromJson(const base::Json& j);

// The traffic figures of the "Subscription-Userinfo" answer header.
struct Usage {
  int64_t Upload = 0;
  int64_t Download = 0;
  int64_t Total = 0;
  std::optional<base::Time> Expire;
};
Usage parseUsage(std::string_view header);

}  // namespace ombrix::api
