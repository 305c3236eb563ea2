#include "daemon/failures.h"

#include "api/client.h"
#include "base/context.h"
#include "base/quote.h"
#include "http/client.h"
#include "ipc/problem.h"

namespace ombrix::daemon {

const base::Error& ErrDeviceOverLimit = base::Sentinel("device over the limit");

base::Error netError(base::Error cause) {
  std::string text = cause.text();
  return base::Error::WithPayload(text, NetFailure{text}, std::move(cause));
}

base::Error accessError(std::string reason) {
  std::string text = "no access: " + reason;
  return base::Error::WithPayload(std::move(text), AccessFailure{std::move(reason)});
}

bool offline(const base::Error& failure) {
  return failure.As<http::TransportFailure>() != nullptr || failure.Is(base::ErrDeadlineExceeded);
}

namespace {

std::pair<std::string, std::string> Fixed(std::string_view code) {
  return {std::string(code), std::string(ipc::FixedMessage(code))};
}

std::pair<std::string, std::string> Classify(const base::Error& failure) {
  if (const auto* p = failure.As<ipc::Problem>()) return {p->Code, p->Message};
  if (failure.Is(ErrSignedOut)) return Fixed(ipc::code::SignedOut);
  if (const auto* a = failure.As<AccessFailure>()) {
    if (a->Reason == "blocked") return Fixed(ipc::code::Blocked);
    if (a->Reason == "traffic_limit") return Fixed(ipc::code::TrafficLimit);
    return Fixed(ipc::code::NoAccess);
  }
  if (api::IsCode(failure, "device_limit") || failure.Is(ErrDeviceOverLimit)) {
    return Fixed(ipc::code::DeviceLimit);
  }
  if (failure.Is(ErrNoServers)) return Fixed(ipc::code::NoServers);
  if (const auto* n = failure.As<NetFailure>()) {
    return {std::string(ipc::code::Network),
            std::string(ipc::FixedMessage(ipc::code::Network)) + n->Text};
  }
  if (offline(failure)) return Fixed(ipc::code::Offline);
  return {std::string(ipc::code::Error), failure.text()};
}

}  // namespace

std::pair<std::string, std::string> describe(const base::Error& failure) {
  auto [code, message] = Classify(failure);
  return {std::move(code), base::Abbreviate(message, kMaxMessage)};
}

}  // namespace ombrix::daemon
