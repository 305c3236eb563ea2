#include "auth/source.h"

#include <chrono>

namespace ombrix::auth {
namespace {

// Tokens this close to their expiry are refreshed before use.
constexpr std::chrono::seconds kExpiryMargin{60};

}  // namespace

Source::Source(Client client, SaveFunc save, std::optional<Tokens> initial)
    : client_(std::move(client)), save_(std::move(save)), t_(std::move(initial)) {}

std::optional<Tokens> Source::Session() const {
  std::lock_guard lock(mu_);
  return t_;
}

void Source::Set(std::optional<Tokens> t) {
  uint64_t change;
  {
    std::lock_guard lock(mu_);
    t_ = t;
    change = ++changes_;
  }
  publish(change, t);
}

base::Result<std::string> Source::Token(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!t_) return ErrSignedOut;
  if (t_->Expiry.utc() - client_.Now().utc() > kExpiryMargin) return t_->AccessToken;

  auto fresh = client_.Refresh(ctx, *t_);
  if (!fresh.ok()) {
    if (!fresh.error().Is(ErrSignedOut)) return fresh.error();  // kept for the next try
    t_.reset();
    uint64_t change = ++changes_;
    lock.unlock();
    publish(change, std::nullopt);
    return fresh.error();
  }
  t_ = *fresh;
  uint64_t change = ++changes_;
  lock.unlock();
  publish(change, *fresh);
  return fresh->AccessToken;
}

void Source::Invalidate() {
  std::lock_guard lock(mu_);
  if (t_) t_->Expiry = base::Time();
}

void Source::publish(uint64_t change, const std::optional<Tokens>& t) {
  if (!save_) return;
  // Between releasing mu_ and getting here a later change may have overtaken this one; its
  // tokens are the ones that must end up saved.
  std::lock_guard lock(save_mu_);
  if (change <= saved_) return;
  saved_ = change;
  save_(t);
}

}  // namespace ombrix::auth
