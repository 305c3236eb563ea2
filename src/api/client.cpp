#include "api/client.h"

#include <fmt/format.h>

#include <chrono>
#include <optional>

#include "base/json_full.h"
#include "http/url.h"
#include "ombrix/build_settings.h"

namespace ombrix::api {

const base::Error& ErrUnauthorized = base::Sentinel("connect-api: unauthorized");

std::string Error::Text() const {
  if (!message.empty()) return message;
  return fmt::format("connect-api: HTTP {} {}", status, code);
}

bool IsCode(const base::Error& err, std::string_view code) {
  const Error* e = err.As<Error>();
  return e != nullptr && e->code == code;
}

namespace {

constexpr size_t kBodyLimit = 8 << 20;
constexpr std::chrono::seconds kDefaultTimeout{20};

// A refusal: the body's "code" and "message" when it carries them as texts.
base::Error Refusal(long status, const std::string& body) {
  Error e;
  e.status = static_cast<int>(status);
  if (auto j = base::ParseJson(body); j.ok()) {
    if (const base::Json* code = base::Member(*j, "code"); code && code->is_string()) {
      e.code = code->get<std::string>();
    }
    if (const base::Json* msg = base::Member(*j, "message"); msg && msg->is_string()) {
      e.message = msg->get<std::string>();
    }
  }
  if (e.code.empty()) e.code = fmt::format("http_{}", status);
  std::string text = e.Text();
  return base::Error::WithPayload(std::move(text), std::move(e));
}

// Sends one request to the account API: `path` below the base, with a JSON body when
// `request` holds one. Only answers below 400 come back.
base::Result<http::Response> Send(const Client& c, const base::Context& ctx,
                                  const std::string& method, const std::string& path,
                                  const std::optional<base::Json>& request) {
  auto token =
      c.token ? c.token(ctx)
              : base::Result<std::string>(base::Error::New("connect-api: no access token source"));
  if (!token.ok()) return token.error();

  http::Request req;
  req.method = method;
  req.url = (c.base.empty() ? std::string(settings::kAPIBase) : c.base) + path;
  req.limit = kBodyLimit;
  req.headers = {{"Authorization", "Bearer " + *token}, {"Accept", "application/json"}};
  if (request) {
    // Text that is not UTF-8 (a host name in a legacy code page) becomes U+FFFD rather than
    // failing the whole registration.
    req.body = base::Compact(*request);
    req.headers.emplace_back("Content-Type", "application/json");
  }

  http::Client transport = c.http;
  if (transport.timeout.count() == 0) transport.timeout = kDefaultTimeout;
  if (!c.user_agent.empty()) transport.user_agent = c.user_agent;

  OMBRIX_ASSIGN_OR_RETURN(auto res, transport.Do(ctx, req));
  if (res.status == 401) return ErrUnauthorized;
  if (res.status >= 400) return Refusal(res.status, res.body);
  return res;
}

// Decodes a success body; an empty body is the zero record.
template <class T>
base::Result<T> Decode(const std::string& path, const std::string& body,
                       base::Result<T> (*from_json)(const base::Json&)) {
  if (body.empty()) return T{};
  auto j = base::ParseJson(body);
  base::Result<T> record = j.ok() ? from_json(*j) : base::Result<T>(j.error());
  if (!record.ok()) {
    base::Error cause = record.error();
    return base::Error::WithCause(fmt::format("connect-api {}: {}", path, cause.text()), cause);
  }
  return record;
}

std::string DevicePath(const std::string& id) { return "/v1/me/devices/" + http::PathEscape(id); }

}  // namespace

base::Result<api::Me> Client::Me(const base::Context& ctx) const {
  const std::string path = "/v1/me";
  OMBRIX_ASSIGN_OR_RETURN(auto answer, Send(*this, ctx, "GET", path, std::nullopt));
  return Decode<api::Me>(path, answer.body, &MeFromJson);
}

base::Result<Device> Client::CreateDevice(const base::Context& ctx, const std::string& name,
                                          const std::string& platform,
                                          const std::string& install_id) const {
  const std::string path = "/v1/me/devices";
  base::Json body = {{"name", name}, {"platform", platform}};
  if (!install_id.empty()) body["install_id"] = install_id;
  OMBRIX_ASSIGN_OR_RETURN(auto answer, Send(*this, ctx, "POST", path, body));
  auto device = Decode<Device>(path, answer.body, &DeviceFromJson);
  // A device without an identifier cannot be found again, and taking it would register a
  // new one on every refresh.
  if (device.ok() && device->id.empty()) {
    return base::Errorf("connect-api {}: the answer names no device", path);
  }
  return device;
}

base::Error Client::DeleteDevice(const base::Context& ctx, const std::string& id) const {
  return Send(*this, ctx, "DELETE", DevicePath(id), std::nullopt).error();
}

base::Result<Configs> Client::CoreConfigs(const base::Context& ctx, const std::string& id) const {
  std::string path =
      DevicePath(id) + "/config?format=" + http::QueryEscape(settings::kConfigFormat);
  OMBRIX_ASSIGN_OR_RETURN(auto answer, Send(*this, ctx, "GET", path, std::nullopt));
  return Configs{std::move(answer.body), ParseUsage(answer.Header("Subscription-Userinfo"))};
}

}  // namespace ombrix::api
