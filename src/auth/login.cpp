#include "auth/login.h"

#include <fmt/format.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "auth/callback_server.h"
#include "auth/login_page.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/strings.h"

namespace ombrix::auth {
namespace {

constexpr std::chrono::seconds kCloseDelay{1};

const char kNotARedirect[] =
    "это не адрес возврата: нужна строка вида http://127.0.0.1:…/callback?code=…";

// `n` random bytes as unpadded base64url.
std::string random(size_t n) { return base::Base64URL(base::RandomBytes(n)); }

}  // namespace

struct Login::Impl {
  // The single result, shared with the context callbacks of waiters that may outlive a Wait.
  struct Outcome {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<base::Result<Tokens>> result;
  };

  Client client;
  std::string redirect;
  std::string verifier;
  std::string state;
  std::string nonce;
  std::shared_ptr<Outcome> done = std::make_shared<Outcome>();
  std::unique_ptr<CallbackServer> srv;  // last: it goes first and stops its handlers

  Page callback(const base::Context& ctx, const std::string& query);
  base::Error complete(const base::Context& ctx, const http::Values& query);
  void finish(base::Result<Tokens> result);
};

Page Login::Impl::callback(const base::Context& ctx, const std::string& query) {
  base::Error err = complete(ctx, http::ParseQuery(query));
  if (!err.ok()) return Page{400, LoginPage("Не удалось войти", err.text())};
  return Page{200,
              LoginPage("Вход выполнен", "Можно закрыть вкладку и вернуться в Ombrix Connect.")};
}

base::Error Login::Impl::complete(const base::Context& ctx, const http::Values& query) {
  if (std::string code = http::First(query, "error"); !code.empty()) {
    base::Error refusal = oauthError(code, http::First(query, "error_description"));
    finish(refusal);
    return refusal;
  }
  if (http::First(query, "state") != state) {
    return base::Error::New("state does not match this sign-in");
  }
  auto tokens = client.token(ctx,
                             {{"grant_type", {"authorization_code"}},
                              {"code", {http::First(query, "code")}},
                              {"code_verifier", {verifier}},
                              {"redirect_uri", {redirect}}},
                             nonce);
  base::Error err = tokens.error();
  finish(std::move(tokens));
  return err;
}

void Login::Impl::finish(base::Result<Tokens> result) {
  {
    std::lock_guard lock(done->mu);
    if (done->result) return;
    done->result = std::move(result);
  }
  done->cv.notify_all();
  // The browser still gets its page; then the listener goes.
  srv->CloseAfter(kCloseDelay);
}

base::Result<std::shared_ptr<Login>> Client::Begin() const {
  OMBRIX_ASSIGN_OR_RETURN(auto srv, CallbackServer::Listen());

  auto impl = std::make_unique<Login::Impl>();
  impl->client = *this;
  impl->redirect = fmt::format("http://127.0.0.1:{}/callback", srv->Port());
  impl->verifier = random(32);
  impl->state = random(16);
  impl->nonce = random(16);
  std::string challenge = base::Base64URL(base::Sha256(impl->verifier));
  std::string url = issuer + "/oauth2/auth?" +
                    http::EncodeForm({
                        {"audience", {"connect"}},
                        {"client_id", {client_id}},
                        {"code_challenge", {challenge}},
                        {"code_challenge_method", {"S256"}},
                        {"nonce", {impl->nonce}},
                        {"redirect_uri", {impl->redirect}},
                        {"response_type", {"code"}},
                        {"scope", {"openid offline_access email profile"}},
                        {"state", {impl->state}},
                    });
  impl->srv = std::move(srv);
  Login::Impl* raw = impl.get();
  impl->srv->Serve([raw](const base::Context& ctx, const std::string& query) {
    return raw->callback(ctx, query);
  });

  std::shared_ptr<Login> login(new Login(std::move(impl)));
  login->url_ = std::move(url);
  return login;
}

Login::Login(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Login::~Login() {
  bool finished;
  {
    std::lock_guard lock(impl_->done->mu);
    finished = impl_->done->result.has_value();
  }
  if (!finished) {
    impl_->srv->Stop();
    return;
  }
  // A finished sign-in's page may still be on its way to the browser; the listener keeps
  // its close delay even when nobody holds the sign-in any more.
  std::thread([impl = std::move(impl_)] {
    std::this_thread::sleep_for(kCloseDelay);
    impl->srv->Stop();
  }).detach();
}

base::Result<Tokens> Login::Wait(const base::Context& ctx) {
  auto done = impl_->done;
  base::Signal ended = ctx.DoneSignal();
  uint64_t id = ended.OnFire([done] {
    std::lock_guard lock(done->mu);
    done->cv.notify_all();
  });
  std::unique_lock lock(done->mu);
  done->cv.wait(lock, [&] { return done->result.has_value() || ctx.Done(); });
  if (done->result) {
    auto result = *done->result;
    lock.unlock();
    ended.Remove(id);
    return result;
  }
  lock.unlock();
  ended.Remove(id);
  impl_->finish(ErrLoginCancelled);
  return ctx.Err();
}

base::Error Login::Paste(const base::Context& ctx, const std::string& text) {
  auto url = http::ParseURL(base::TrimSpace(text));
  if (!url) return base::Error::New(kNotARedirect);
  http::Values query = http::ParseQuery(url->query);
  if (http::First(query, "state").empty()) return base::Error::New(kNotARedirect);
  return impl_->complete(ctx, query);
}

void Login::Cancel() { impl_->finish(ErrLoginCancelled); }

}  // namespace ombrix::auth
