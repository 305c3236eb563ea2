// The failures the daemon makes itself and their classification into problem codes.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"
#include "corecfg/corecfg.h"

namespace ombrix::daemon {

// "signed out": no usable session.
extern const base::Error ErrSignedOut;
// "no servers": the configuration builder's own failure for an empty server list.
inline const base::Error& ErrNoServers = corecfg::ErrNoServers;
extern const base::Error ErrDeviceOverLimit;  // "device over the limit"

// This build has no account API client yet.
extern const base::Error ErrNoAccountClient;

// A failure of the network setup (binding query, core start, tunnel up).
struct NetFailure {
  std::string Text;  // the wrapped failure's text
};
base::Error netError(base::Error cause);

// The account's access is off for `reason`.
struct AccessFailure {
  std::string Reason;
};
base::Error accessError(std::string reason);

// A failure at the network level talking to the service's servers, or a time limit that ran
// out; made by the HTTP clients.
struct OfflineFailure {};
base::Error offlineError(base::Error cause);

// A refusal of the account API carrying its machine code ("device_limit", "not_found").
struct APIFailure {
  std::string Code;
};

// (code, message) for a failure, first match wins: a carried Problem, signed out, access,
// device limit, no servers, network setup, offline, and "error" with the failure's own text.
std::pair<std::string, std::string> describe(const base::Error& failure);

}  // namespace ombrix::daemon
