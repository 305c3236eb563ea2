// An OAuth 2.0 / OpenID Connect identity provider for tests, over HTTPS on 127.0.0.1 with a
// certificate of its own: the authorisation endpoint with PKCE and loopback redirects, the
// token endpoint (authorisation code and refresh token grants) and revocation. Each refresh
// hands out a new refresh token and retires the one it was given.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "http_server.h"

namespace ombrix::testing {

class FakeIdentityProvider {
 public:
  FakeIdentityProvider();
  ~FakeIdentityProvider();
  FakeIdentityProvider(const FakeIdentityProvider&) = delete;
  FakeIdentityProvider& operator=(const FakeIdentityProvider&) = delete;

  std::string Issuer() const;  // "https://127.0.0.1:PORT"
  std::string CAFile() const;  // PEM file holding the provider's certificate

  // GET /oauth2/auth checks client_id, response_type=code, code_challenge_method=S256 and a
  // loopback redirect_uri, then answers 302 to redirect_uri?code=...&state=... (state echoed),
  // or with ?error=access_denied&error_description=...&state=... while Deny(true).
  // POST /oauth2/token: authorization_code (the code once only, the PKCE verifier against the
  // challenge, redirect_uri and client_id) and refresh_token grants; answers access_token,
  // refresh_token, id_token (iss, sub, email, aud = client id, nonce of the authorisation
  // request) and expires_in; invalid_grant for unknown, retired or revoked refresh tokens and
  // while RefuseRefresh(true).
  // POST /oauth2/revoke records the revoked refresh token, which stops working.
  void SetEmail(const std::string& email);         // default "user@example.com"
  void SetExpiresIn(int seconds);                  // default 3600
  void SetClientID(const std::string& client_id);  // default "ombrix-desktop"
  void RefuseRefresh(bool on);
  void Deny(bool on);

  bool ValidAccess(const std::string& access_token) const;  // handed out by this provider
  int Exchanges() const;                                    // successful code exchanges
  int Refreshes() const;                                    // successful refreshes
  std::vector<std::string> Revoked() const;
  std::vector<std::string> Secrets() const;  // every code and token handed out

  // What a browser (curl) shows after following `url` through this provider to wherever it
  // redirects, and the address it is sent back to without going there.
  std::string Browse(const std::string& url) const;
  std::string RedirectOf(const std::string& url) const;

 private:
  struct Grant {
    std::string challenge;
    std::string redirect_uri;
    std::string client_id;
    std::string nonce;
  };

  Answer Authorize(const Request& req);
  Answer Exchange(const Request& req);
  Answer Revoke(const Request& req);
  // The token answer for a new session; `nonce` goes into the ID token when not empty.
  std::string IssueLocked(const std::string& nonce);
  std::string NewSecretLocked(const std::string& prefix);

  std::unique_ptr<HttpServer> server_;
  std::string ca_file_;

  mutable std::mutex mu_;
  std::string email_ = "user@example.com";
  int expires_in_ = 3600;
  std::string client_id_ = "ombrix-desktop";
  bool refuse_refresh_ = false;
  bool deny_ = false;
  std::map<std::string, Grant> codes_;    // not yet used
  std::set<std::string> refresh_tokens_;  // currently valid
  std::set<std::string> access_tokens_;
  std::vector<std::string> revoked_;
  std::vector<std::string> secrets_;
  int exchanges_ = 0;
  int refreshes_ = 0;
};

}  // namespace ombrix::testing
