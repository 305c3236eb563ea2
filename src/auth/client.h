// The sign-in client: OAuth 2.0 authorisation code with PKCE (S256) and OpenID Connect,
// redirected to a one-shot listener on 127.0.0.1, plus token refresh and revocation.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "auth/tokens.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time.h"
#include "http/client.h"
#include "http/url.h"

namespace ombrix::auth {

// "signed out": there is no usable session. Shared by everyone who asks for tokens.
extern const base::Error& ErrSignedOut;
// "sign-in cancelled".
extern const base::Error& ErrLoginCancelled;

// The identity provider's refusal, carried as the payload of the failure. Its text is
// Code + ": " + Description, or Code alone.
struct OAuthError {
  std::string code;
  std::string description;
  std::string Text() const;
};
base::Error oauthError(std::string code, std::string description);

class Login;

class Client {
 public:
  std::string issuer;  // HTTPS origin, no trailing path
  std::string client_id = "ombrix-desktop";
  http::Client http;  // a zero timeout becomes 15 seconds per request
  // When tokens expire is counted on this clock, by the token source too.
  std::shared_ptr<base::Clock> clock = base::SystemClock();

  // Starts a sign-in: a listener on 127.0.0.1 and the authorisation URL.
  base::Result<std::shared_ptr<Login>> Begin() const;
  // New tokens for `t`; ErrSignedOut when there is nothing to refresh or the provider
  // answers "invalid_grant".
  base::Result<Tokens> Refresh(const base::Context& ctx, const Tokens& t) const;
  // Revokes the refresh token; nothing is sent without one.
  base::Error Revoke(const base::Context& ctx, const std::optional<Tokens>& t) const;

 private:
  friend class Login;
  friend class ClientTestPeer;
  base::Result<Tokens> token(const base::Context& ctx, http::Values form,
                             const std::string& nonce) const;
  base::Result<base::Json> idClaims(const std::string& id_token, const std::string& nonce) const;
  base::Result<std::string> post(const base::Context& ctx, const std::string& path,
                                 const http::Values& form) const;
};

}  // namespace ombrix::auth
