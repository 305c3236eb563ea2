// Problem: the body of every failure answer of the local API, with its machine code and the
// message for the user. As an Error it travels as a typed payload whose text is the message.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"
#include "base/result.h"

namespace ombrix::ipc {

struct Problem {
  std::string code;
  std::string message;

  friend bool operator==(const Problem&, const Problem&) = default;
};

// Problem codes.
namespace code {
inline constexpr std::string_view kSignedOut = "signed_out";
inline constexpr std::string_view kBlocked = "blocked";
inline constexpr std::string_view kTrafficLimit = "traffic_limit";
inline constexpr std::string_view kNoAccess = "no_access";
inline constexpr std::string_view kDeviceLimit = "device_limit";
inline constexpr std::string_view kNoServers = "no_servers";
inline constexpr std::string_view kNetwork = "network";
inline constexpr std::string_view kOffline = "offline";
inline constexpr std::string_view kError = "error";
inline constexpr std::string_view kInvalidJson = "invalid_json";
inline constexpr std::string_view kInvalidRule = "invalid_rule";
inline constexpr std::string_view kNoLogin = "no_login";
inline constexpr std::string_view kBadRedirect = "bad_redirect";
// The latest version is installed already.
inline constexpr std::string_view kUpToDate = "no_update";
// This build never updates itself from the release feed.
inline constexpr std::string_view kNotUpdatable = "no_updates";
inline constexpr std::string_view kUpdateManual = "update_manual";
inline constexpr std::string_view kForbidden = "forbidden";
}  // namespace code

// The user's message of a fixed code ("Войдите в аккаунт Ombrix" for signed_out, and the
// prefix for network and update_manual); empty for codes whose message is the failure's own.
std::string_view FixedMessage(std::string_view code);

// The HTTP status a failure answer with this code carries.
int HttpStatus(std::string_view code);

// The Problem with a fixed code's own message.
Problem Fixed(std::string_view code);

// A Problem as an Error: its text is the message, and As<Problem>() finds it.
base::Error AsError(Problem p);

base::Json ToJson(const Problem& p);
base::Result<Problem> ProblemFromJson(const base::Json& j);

}  // namespace ombrix::ipc
