#include "apps/client.h"

#include <fmt/format.h>

#include "apps/verify.h"
#include "apps/version.h"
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
  base_ = http::ParseURL(config_.BaseURL);
}

Client Client::New(Config c) {
  if (c.Platform.empty()) c.Platform = kPlatform;
  if (c.Arch.empty()) c.Arch = kArch;
  if (c.Channel.empty()) c.Channel = "stable";
  if (c.BaseURL.empty()) c.BaseURL = settings::kFeedBase;
  while (!c.BaseURL.empty() && c.BaseURL.back() == '/') c.BaseURL.pop_back();
  if (c.PublicKey.empty()) c.PublicKey = BuiltinKey();
  if (c.UserAgent.empty()) c.UserAgent = "ombrix-relkit";
  return Client(std::move(c));
}

base::Result<std::optional<Update>> Client::Check(const base::Context& parent) const {
  if (auto code = VersionCode(config_.Version); !code.ok()) return code.error();
  http::Values query{
      {"arch", {config_.Arch}}, {"channel", {config_.Channel}}, {"version", {config_.Version}}};
  if (!config_.Kinds.empty()) query["kind"] = {Join(config_.Kinds, ",")};
  std::string url =
      fmt::format("{}/v1/updates/{}/{}?{}", config_.BaseURL, http::PathEscape(config_.Platform),
                  http::PathEscape(config_.Identifier), http::EncodeForm(query));

  auto [ctx, cancel] = parent.WithTimeout(30s);
  http::Client client = config_.HTTPClient;
  client.user_agent = config_.UserAgent;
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
      if (update->Artifacts.empty()) return base::Error::New("apps: check: update without files");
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
          e.Code = code->value_or("");
          e.Message = message->value_or("");
        }
      }
      return AsError(std::move(e));
    }
  }
}

base::Error Client::SameOrigin(std::string_view url) const {
  auto u = http::ParseURL(url);
  if (!u || !base_ || base_->host.empty() || u->scheme != base_->scheme || u->host != base_->host) {
    return base::Errorf("apps: download URL {} is not on {}", base::Quote(url), config_.BaseURL);
  }
  return {};
}

}  // namespace ombrix::apps
