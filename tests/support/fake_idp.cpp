/*
 * Plays the OAuth endpoints of an identity provider on a test HTTPS server, with all its state in
 * memory. A login goes through Authorize, which files the PKCE challenge under a fresh code, and
 * then Exchange, which spends that code and issues tokens; refreshes also go through Exchange and
 * swap one refresh token for another. Handlers run on the server's threads while tests change
 * settings and read counters, so mu_ guards what they share, and helpers ending in Locked expect
 * it to be held already. Browse and RedirectOf drive the flow from outside with curl.
 */
#include "fake_idp.h"

#include <unistd.h>

#include <array>
#include <atomic>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json_full.h"
#include "http/url.h"

namespace ombrix::testing {
namespace {

using Form = http::Values;

std::string Get(const Form& form, const std::string& name) { return http::First(form, name); }

Answer OAuthFailure(int status, const std::string& code, const std::string& description) {
  Answer answer(status, base::Compact({{"error", code}, {"error_description", description}}));
  answer.headers = {{"Content-Type", "application/json"}};
  return answer;
}

// Runs a command and returns what it printed.
std::string Output(const std::string& command) {
  std::string out;
  FILE* p = ::popen(command.c_str(), "r");
  // A shell that cannot be started gives the same empty string as a command that prints nothing;
  // standard error is not captured.
  if (p == nullptr) return out;
  std::array<char, 4096> buf;
  size_t n;
  while ((n = std::fread(buf.data(), 1, buf.size(), p)) > 0) out.append(buf.data(), n);
  ::pclose(p);
  return out;
}

// Inside single quotes the shell treats every character but the quote itself literally, so each
// quote closes the string, adds an escaped quote and opens it again: it's becomes 'it'\''s'. URLs
// need this for their & and ?.
std::string ShellQuote(const std::string& s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  return out + "'";
}

// Keeps a query the redirect address already has: /cb gets ?code=x, while /cb?a=1 gets &code=x.
std::string WithQuery(const std::string& uri, const std::string& query) {
  return uri + (uri.find('?') == std::string::npos ? "?" : "&") + query;
}

}  // namespace

FakeIdentityProvider::FakeIdentityProvider() : server_(std::make_unique<HttpServer>(true)) {
  // The process id keeps parallel test processes apart, and the serial keeps several providers
  // within one process apart.
  static std::atomic<int> serial{0};
  ca_file_ = (std::filesystem::temp_directory_path() / ("ombrix-idp-" + std::to_string(::getpid()) +
                                                        "-" + std::to_string(++serial) + ".pem"))
                 .string();
  // The temporary stream is flushed and closed at the end of this statement, so curl can read the
  // complete certificate from here on.
  std::ofstream(ca_file_) << server_->CertificatePem();
  server_->Handle("GET", "/oauth2/auth", [this](const Request& r) { return Authorize(r); });
  server_->Handle("POST", "/oauth2/token", [this](const Request& r) { return Exchange(r); });
  server_->Handle("POST", "/oauth2/revoke", [this](const Request& r) { return Revoke(r); });
}

FakeIdentityProvider::~FakeIdentityProvider() {
  server_.reset();  // no handler runs past this point
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove(ca_file_, ec);
}

std::string FakeIdentityProvider::Issuer() const { return server_->Url(""); }
std::string FakeIdentityProvider::CAFile() const { return ca_file_; }

void FakeIdentityProvider::SetEmail(const std::string& email) {
  std::lock_guard lock(mu_);
  email_ = email;
}
void FakeIdentityProvider::SetExpiresIn(int seconds) {
  std::lock_guard lock(mu_);
  expires_in_ = seconds;
}
void FakeIdentityProvider::SetClientID(const std::string& client_id) {
  std::lock_guard lock(mu_);
  client_id_ = client_id;
}
void FakeIdentityProvider::RefuseRefresh(bool on) {
  std::lock_guard lock(mu_);
  refuse_refresh_ = on;
}
void FakeIdentityProvider::Deny(bool on) {
  std::lock_guard lock(mu_);
  deny_ = on;
}

// Access tokens are never taken out of the set, so this stays true after a refresh, a revocation
// or the end of the announced lifetime.
bool FakeIdentityProvider::ValidAccess(const std::string& access_token) const {
  std::lock_guard lock(mu_);
  return access_tokens_.count(access_token) > 0;
}
int FakeIdentityProvider::Exchanges() const {
  std::lock_guard lock(mu_);
  return exchanges_;
}
int FakeIdentityProvider::Refreshes() const {
  std::lock_guard lock(mu_);
  return refreshes_;
}
std::vector<std::string> FakeIdentityProvider::Revoked() const {
  std::lock_guard lock(mu_);
  return revoked_;
}
std::vector<std::string> FakeIdentityProvider::Secrets() const {
  std::lock_guard lock(mu_);
  return secrets_;
}

// Bad requests get a plain 400 and no redirect, so the browser is sent only to an address that
// passed the loopback check. The denial comes after the checks: a malformed request fails the same
// way whether or not Deny is on.
Answer FakeIdentityProvider::Authorize(const Request& req) {
  Form q = http::ParseQuery(req.query);
  std::lock_guard lock(mu_);
  std::string redirect_uri = Get(q, "redirect_uri");
  if (Get(q, "client_id") != client_id_) return Answer(400, "unknown client_id");
  if (redirect_uri.rfind("http://127.0.0.1:", 0) != 0) {
    return Answer(400, "redirect_uri must be a loopback address");
  }
  if (Get(q, "response_type") != "code") return Answer(400, "response_type must be code");
  if (Get(q, "code_challenge_method") != "S256" || Get(q, "code_challenge").empty()) {
    return Answer(400, "PKCE with S256 is required");
  }
  std::string state = "&state=" + http::QueryEscape(Get(q, "state"));
  if (deny_) {
    return Answer(
        302, "",
        WithQuery(redirect_uri, "error=access_denied&error_description=" +
                                    http::QueryEscape("The user refused access") + state));
  }
  std::string code = NewSecretLocked("code-");
  // Exchange compares the token request with this record, so the challenge and redirect_uri are
  // kept exactly as they arrived here.
  codes_[code] =
      Grant{Get(q, "code_challenge"), redirect_uri, Get(q, "client_id"), Get(q, "nonce")};
  return Answer(302, "", WithQuery(redirect_uri, "code=" + http::QueryEscape(code) + state));
}

Answer FakeIdentityProvider::Exchange(const Request& req) {
  Form form = http::ParseQuery(req.body);
  std::string grant_type = Get(form, "grant_type");
  std::lock_guard lock(mu_);
  if (Get(form, "client_id") != client_id_) {
    return OAuthFailure(401, "invalid_client", "unknown client");
  }
  if (grant_type == "authorization_code") {
    auto it = codes_.find(Get(form, "code"));
    if (it == codes_.end()) return OAuthFailure(400, "invalid_grant", "unknown or used code");
    Grant grant = it->second;
    codes_.erase(it);  // once only, whatever follows
    if (grant.redirect_uri != Get(form, "redirect_uri")) {
      return OAuthFailure(400, "invalid_grant", "redirect_uri differs");
    }
    // The client sent the hash at login and reveals the verifier only now; hashing it again must
    // give the same text. The code is already spent, so a wrong verifier cannot be retried.
    if (base::Base64URL(base::Sha256(Get(form, "code_verifier"))) != grant.challenge) {
      return OAuthFailure(400, "invalid_grant", "PKCE verification failed");
    }
    ++exchanges_;
    Answer answer(200, IssueLocked(grant.nonce));
    answer.headers = {{"Content-Type", "application/json"}};
    return answer;
  }
  if (grant_type == "refresh_token") {
    if (refuse_refresh_) return OAuthFailure(400, "invalid_grant", "refresh refused");
    // One erase both checks the token and retires it, so two requests with the same token cannot
    // both succeed. A refusal through RefuseRefresh returns earlier and leaves the token usable.
    if (refresh_tokens_.erase(Get(form, "refresh_token")) == 0) {
      return OAuthFailure(400, "invalid_grant", "unknown or revoked refresh token");
    }
    ++refreshes_;
    // The empty nonce leaves that claim out of the new ID token, as no authorisation request
    // belongs to a refresh.
    Answer answer(200, IssueLocked(""));
    answer.headers = {{"Content-Type", "application/json"}};
    return answer;
  }
  return OAuthFailure(400, "unsupported_grant_type", "grant type not supported");
}

// Any token is recorded and answered with 200, even an unknown one. Only the refresh set is
// changed.
Answer FakeIdentityProvider::Revoke(const Request& req) {
  Form form = http::ParseQuery(req.body);
  std::lock_guard lock(mu_);
  std::string token = Get(form, "token");
  refresh_tokens_.erase(token);
  revoked_.push_back(token);
  return Answer(200, "");
}

std::string FakeIdentityProvider::IssueLocked(const std::string& nonce) {
  std::string access = NewSecretLocked("at-");
  std::string refresh = NewSecretLocked("rt-");
  access_tokens_.insert(access);
  refresh_tokens_.insert(refresh);

  int64_t now = std::time(nullptr);
  // The subject is derived from the email, so one address keeps the same sub across logins and
  // SetEmail switches to another user. The exp claim is always an hour ahead; SetExpiresIn changes
  // only expires_in in the answer.
  base::Json claims = {
      {"iss", Issuer()}, {"sub", "sub-" + base::Hex(base::Sha256(email_)).substr(0, 16)},
      {"email", email_}, {"aud", client_id_},
      {"iat", now},      {"exp", now + 3600}};
  if (!nonce.empty()) claims["nonce"] = nonce;
  // The third part is random bytes in place of a signature, so the token suits clients that just
  // decode the claims.
  std::string id_token =
      base::Base64URL(base::Compact({{"alg", "RS256"}, {"kid", "fake"}, {"typ", "JWT"}})) + "." +
      base::Base64URL(base::Compact(claims)) + "." + base::Base64URL(base::RandomBytes(32));
  secrets_.push_back(id_token);

  return base::Compact({{"access_token", access},
                        {"refresh_token", refresh},
                        {"id_token", id_token},
                        {"token_type", "Bearer"},
                        {"expires_in", expires_in_}});
}

// Recording here puts codes, access tokens and refresh tokens in Secrets() without help from the
// callers; the ID token is added separately. 24 random bytes make 32 characters after the prefix.
std::string FakeIdentityProvider::NewSecretLocked(const std::string& prefix) {
  std::string secret = prefix + base::Base64URL(base::RandomBytes(24));
  secrets_.push_back(secret);
  return secret;
}

// Must not be called with mu_ held: curl waits for a handler on another thread, which needs that
// lock.
std::string FakeIdentityProvider::Browse(const std::string& url) const {
  return Output("curl -sS -L --max-time 10 --cacert " + ShellQuote(ca_file_) + " " +
                ShellQuote(url));
}

// Without -L curl stays at the first answer and prints the address it would go to next, or nothing
// when the answer is no redirect.
std::string FakeIdentityProvider::RedirectOf(const std::string& url) const {
  return Output("curl -sS -o /dev/null --max-time 10 -w '%{redirect_url}' --cacert " +
                ShellQuote(ca_file_) + " " + ShellQuote(url));
}

}  // namespace ombrix::testing
