#include "auth/client.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>

#include "base/encoding.h"
#include "base/json_full.h"

namespace ombrix::auth {

const base::Error& ErrSignedOut = base::Sentinel("signed out");
const base::Error& ErrLoginCancelled = base::Sentinel("sign-in cancelled");

namespace {

constexpr size_t kAnswerLimit = 1 << 20;
constexpr std::chrono::seconds kDefaultTimeout{15};
// Keeps a nonsensical lifetime from overflowing the clock's range.
constexpr int64_t kMaxExpiresIn = int64_t{100} * 365 * 24 * 3600;

std::string TrimSlash(std::string s) {
  if (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

bool HasAudience(const base::Json& aud, const std::string& client_id) {
  if (aud.is_string()) return aud.get<std::string>() == client_id;
  if (!aud.is_array()) return false;
  return std::any_of(aud.begin(), aud.end(), [&](const base::Json& a) {
    return a.is_string() && a.get<std::string>() == client_id;
  });
}

}  // namespace

std::string OAuthError::Text() const {
  return description.empty() ? code : code + ": " + description;
}

base::Error oauthError(std::string code, std::string description) {
  OAuthError e{std::move(code), std::move(description)};
  std::string text = e.Text();
  return base::Error::WithPayload(std::move(text), std::move(e));
}

base::Result<Tokens> Client::Refresh(const base::Context& ctx, const Tokens& t) const {
  if (t.refresh_token.empty()) return ErrSignedOut;
  auto fresh =
      token(ctx, {{"grant_type", {"refresh_token"}}, {"refresh_token", {t.refresh_token}}}, "");
  if (!fresh.ok()) {
    const auto* refusal = fresh.error().As<OAuthError>();
    if (refusal != nullptr && refusal->code == "invalid_grant") return ErrSignedOut;
    return fresh.error();
  }
  if (fresh->refresh_token.empty()) fresh->refresh_token = t.refresh_token;
  if (fresh->email.empty()) {
    fresh->email = t.email;
    fresh->subject = t.subject;
  }
  return fresh;
}

base::Error Client::Revoke(const base::Context& ctx, const std::optional<Tokens>& t) const {
  if (!t || t->refresh_token.empty()) return {};
  auto answer = post(ctx, "/oauth2/revoke",
                     {{"token", {t->refresh_token}},
                      {"token_type_hint", {"refresh_token"}},
                      {"client_id", {client_id}}});
  return answer.error();
}

base::Result<Tokens> Client::token(const base::Context& ctx, http::Values form,
                                   const std::string& nonce) const {
  form["client_id"] = {client_id};
  OMBRIX_ASSIGN_OR_RETURN(auto body, post(ctx, "/oauth2/token", form));

  auto answer = base::ParseJson(body);
  if (!answer.ok()) return base::Error::Wrap("token response", answer.error());
  if (!answer->is_object() && !answer->is_null()) {
    return base::Error::New("token response: not a JSON object");
  }
  auto access = base::GetString(*answer, "access_token");
  auto refresh = base::GetString(*answer, "refresh_token");
  auto id_token = base::GetString(*answer, "id_token");
  auto expires_in = base::GetInt(*answer, "expires_in");
  for (const base::Error& err :
       {access.error(), refresh.error(), id_token.error(), expires_in.error()}) {
    if (!err.ok()) return base::Errorf("token response: {}", err.text());
  }
  if (access->value_or("").empty()) return base::Error::New("token response: no access_token");

  Tokens t;
  t.access_token = **access;
  t.refresh_token = refresh->value_or("");
  int64_t seconds = std::clamp<int64_t>(expires_in->value_or(0), 0, kMaxExpiresIn);
  t.expiry = clock->Now().Add(std::chrono::seconds(seconds));
  if (std::string id = id_token->value_or(""); !id.empty()) {
    OMBRIX_ASSIGN_OR_RETURN(auto claims, idClaims(id, nonce));
    t.email = base::GetString(claims, "email")->value_or("");
    t.subject = base::GetString(claims, "sub")->value_or("");
  }
  return t;
}

base::Result<base::Json> Client::idClaims(const std::string& id_token,
                                          const std::string& nonce) const {
  size_t first = id_token.find('.');
  size_t second = first == std::string::npos ? first : id_token.find('.', first + 1);
  if (second == std::string::npos || id_token.find('.', second + 1) != std::string::npos) {
    return base::Error::New("invalid_id_token: not a JWT");
  }
  auto payload = base::DecodeBase64URL(id_token.substr(first + 1, second - first - 1));
  if (!payload.ok()) return base::Error::Wrap("invalid_id_token", payload.error());
  auto claims = base::ParseJson(*payload);
  if (!claims.ok()) return base::Error::Wrap("invalid_id_token", claims.error());
  if (!claims->is_object()) {
    return base::Error::Wrap("invalid_id_token", base::Error::New("claims are not a JSON object"));
  }
  for (const char* key : {"iss", "sub", "email", "nonce"}) {
    auto value = base::GetString(*claims, key);
    if (!value.ok()) return base::Error::Wrap("invalid_id_token", value.error());
  }

  std::string iss = base::GetString(*claims, "iss")->value_or("");
  if (TrimSlash(iss) != TrimSlash(issuer)) return base::Error::New("invalid_id_token: issuer");
  const base::Json* aud = base::Member(*claims, "aud");
  if (aud == nullptr || !HasAudience(*aud, client_id)) {
    return base::Error::New("invalid_id_token: audience");
  }
  if (!nonce.empty() && base::GetString(*claims, "nonce")->value_or("") != nonce) {
    return base::Error::New("invalid_id_token: nonce");
  }
  return claims;
}

base::Result<std::string> Client::post(const base::Context& ctx, const std::string& path,
                                       const http::Values& form) const {
  http::Client client = http;
  if (client.timeout.count() == 0) client.timeout = kDefaultTimeout;
  http::Request req;
  req.method = "POST";
  req.url = issuer + path;
  req.headers = {{"Content-Type", "application/x-www-form-urlencoded"},
                 {"Accept", "application/json"}};
  req.body = http::EncodeForm(form);
  req.limit = kAnswerLimit;
  OMBRIX_ASSIGN_OR_RETURN(auto res, client.Do(ctx, req));
  if (res.status < 400) return std::move(res.body);

  if (auto answer = base::ParseJson(res.body); answer.ok() && answer->is_object()) {
    auto code = base::GetString(*answer, "error");
    auto description = base::GetString(*answer, "error_description");
    if (code.ok() && description.ok() && !code->value_or("").empty()) {
      return oauthError(**code, description->value_or(""));
    }
  }
  return base::Errorf("HTTP {} from {}", res.status, path);
}

}  // namespace ombrix::auth
