// The failures the daemon makes itself and their classification into problem codes.
#pragma once

#include <string>
#include <utility>

#include "auth/client.h"
#include "base/error.h"
#include "corecfg/corecfg.h"

namespace ombrix::daemon {

// "signed out": no usable session; the token source's own value.
using auth::ErrSignedOut;
// "no servers": the configuration builder's own failure for an empty server list.
using corecfg::ErrNoServers;
extern const base::Error& ErrDeviceOverLimit;  // "device over the limit"

// A failure of the network setup (binding query, core start, tunnel up).
struct NetFailure {
  std::string text;  // the wrapped failure's text
};
base::Error NetError(base::Error cause);

// The account's access is off for `reason`.
struct AccessFailure {
  std::string reason;
};
base::Error AccessError(std::string reason);

// Whether the failure is, or wraps, a request that failed below HTTP, or a time limit that
// ran out.
bool IsOffline(const base::Error& failure);

// The longest message Describe gives, in bytes: the message becomes the status's error, which
// every client reads whole.
inline constexpr size_t kMaxMessage = 1024;

// (code, message) for a failure, first match wins: a carried Problem, signed out, access,
// device limit, no servers, network setup, offline, and "error" with the failure's own text.
// A longer message is cut to kMaxMessage bytes.
std::pair<std::string, std::string> Describe(const base::Error& failure);

}  // namespace ombrix::daemon
