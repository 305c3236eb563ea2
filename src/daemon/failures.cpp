/*
 * Makes the daemon's own failures as errors with typed payloads, and turns any failure into the
 * code and message shown to clients. Classify picks the pair by testing payloads and sentinels in
 * order, then Describe limits the message length.
 */
#include "daemon/failures.h"

#include "api/client.h"
#include "base/context.h"
#include "base/quote.h"
#include "http/client.h"
#include "ipc/problem.h"

namespace ombrix::daemon {

const base::Error& ErrDeviceOverLimit = base::Sentinel("device over the limit");

// The text is copied before cause is moved, and cause stays wrapped inside the result.
base::Error NetError(base::Error cause) {
  std::string text = cause.text();
  return base::Error::WithPayload(text, NetFailure{text}, std::move(cause));
}

base::Error AccessError(std::string reason) {
  std::string text = "no access: " + reason;
  return base::Error::WithPayload(std::move(text), AccessFailure{std::move(reason)});
}

bool IsOffline(const base::Error& failure) {
  return failure.As<http::TransportFailure>() != nullptr || failure.Is(base::ErrDeadlineExceeded);
}

namespace {

std::pair<std::string, std::string> Fixed(std::string_view code) {
  return {std::string(code), std::string(ipc::FixedMessage(code))};
}

std::pair<std::string, std::string> Classify(const base::Error& failure) {
  if (const auto* p = failure.As<ipc::Problem>()) return {p->code, p->message};
  if (failure.Is(ErrSignedOut)) return Fixed(ipc::code::kSignedOut);
  // A reason other than these two, even an empty one, becomes the general no-access code.
  if (const auto* a = failure.As<AccessFailure>()) {
    if (a->reason == "blocked") return Fixed(ipc::code::kBlocked);
    if (a->reason == "traffic_limit") return Fixed(ipc::code::kTrafficLimit);
    return Fixed(ipc::code::kNoAccess);
  }
  if (api::IsCode(failure, "device_limit") || failure.Is(ErrDeviceOverLimit)) {
    return Fixed(ipc::code::kDeviceLimit);
  }
  if (failure.Is(ErrNoServers)) return Fixed(ipc::code::kNoServers);
  // This must precede the offline test: a network setup failure that wraps a timeout matches both
  // and is reported as network.
  if (const auto* n = failure.As<NetFailure>()) {
    return {std::string(ipc::code::kNetwork),
            std::string(ipc::FixedMessage(ipc::code::kNetwork)) + n->text};
  }
  if (IsOffline(failure)) return Fixed(ipc::code::kOffline);
  return {std::string(ipc::code::kError), failure.text()};
}

}  // namespace

// Only the message is cut, and from text already joined, so a 3000-byte failure text gives at most
// 1024 bytes.
std::pair<std::string, std::string> Describe(const base::Error& failure) {
  auto [code, message] = Classify(failure);
  return {std::move(code), base::Abbreviate(message, kMaxMessage)};
}

}  // namespace ombrix::daemon
