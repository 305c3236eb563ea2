#include "apps/client.h"

#include <fmt/format.h>

#include "apps/verify.h"
#include "apps/version.h"
#include "base/json_full.h"
#include "base/quote.h"
#include "ombrix/build_settings.h"

namespace ombrix::apps {
namespace {

using namespace std::chrono_literals;

constexpr size_t kAnswerLimit = 1 << 20;
constexpr size_t kFailureLimit = 64 << 10;

std::string Join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += sep;
    out += items[i];
  }
  return out;
}

}  // namespace

Client::Client(Config config) : config_(std::move(config)) {
  base_ = http::ParseURL(config_.base_url);
}

Client Client::New(Config c) {
  if (c.platform.empty()) c.platform = kPlatform;
  if (c.arch.empty()) c.arch = kArch;
  if (c.channel.empty()) c.channel = "stable";
  if (c.base_url.empty()) c.base_url = settings::kFeedBase;
  while (!c.base_url.empty() && c.base_url.back() == '/') c.base_url.pop_back();
  if (c.public_key.empty()) c.public_key = BuiltinKey();
  if (c.user_agent.empty()) c.user_agent = "ombrix-relkit";
  return Client(std::move(c));
}

base::Result<std::optional<Update>> Client::Check(const base::Context& parent) const {
  if (auto code = VersionCode(config_.version); !code.ok()) return code.error();
  http::Values query{
      {"arch", {config_.arch}}, {"channel", {config_.channel}}, {"version", {config_.version}}};
  if (!config_.kinds.empty()) query["kind"] = {Join(config_.kinds, ",")};
  std::string url =
      fmt::format("{}/v1/updates/{}/{}?{}", config_.base_url, http::PathEscape(config_.platform),
                  http::PathEscape(config_.identifier), http::EncodeForm(query));

  auto [ctx, cancel] = parent.WithTimeout(30s);
  http::Client client = config_.http_client;
  client.user_agent = config_.user_agent;
  auto res = client.Do(
      ctx, http::Request{
               .url = url, .headers = {{"Accept", "application/json"}}, .limit = kAnswerLimit});
  cancel();
  if (!res.ok()) return base::Error::Wrap("apps: check", res.error());

  switch (res->status) {
    case 200: {
      auto json = base::ParseJson(res->body);
      base::Result<Update> update =
          json.ok() ? UpdateFromJson(*json) : base::Result<Update>(json.error());
      if (!update.ok()) return base::Error::Wrap("apps: check: bad answer", update.error());
      if (update->artifacts.empty()) return base::Error::New("apps: check: update without files");
      return std::optional<Update>(std::move(*update));
    }
    case 204:
      return std::optional<Update>();
    case 404:
      return ErrNotFound;
    default: {
      FeedError e{res->status, "", ""};
      auto json = base::ParseJson(std::string_view(res->body).substr(0, kFailureLimit));
      if (json.ok() && json->is_object()) {
        auto code = base::GetString(*json, "code");
        auto message = base::GetString(*json, "message");
        if (code.ok() && message.ok()) {
          e.code = code->value_or("");
          e.message = message->value_or("");
        }
      }
      return AsError(std::move(e));
    }
  }
}

base::Error Client::SameOrigin(std::string_view url) const {
  auto u = http::ParseURL(url);
  if (!u || !base_ || base_->host.empty() || u->scheme != base_->scheme || u->host != base_->host) {
    return base::Errorf("apps: download URL {} is not on {}", base::Quote(url), config_.base_url);
  }
  return {};
}

}  // namespace ombrix::apps
