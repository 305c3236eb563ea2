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
  {
    std::lock_guard lock(mu_);
    t_ = t;
  }
  if (save_) save_(t);
}

base::Result<std::string> Source::Token(const base::Context& ctx) {
  std::unique_lock lock(mu_);
  if (!t_) return ErrSignedOut;
  if (t_->Expiry.utc() - client_.Now().utc() > kExpiryMargin) return t_->AccessToken;

  auto fresh = client_.Refresh(ctx, *t_);
  if (!fresh.ok()) {
    if (!fresh.error().Is(ErrSignedOut)) return fresh.error();  // kept for the next try
    t_.reset();
    lock.unlock();
    if (save_) save_(std::nullopt);
    return fresh.error();
  }
  t_ = *fresh;
  lock.unlock();
  if (save_) save_(*fresh);
  return fresh->AccessToken;
}

void Source::Invalidate() {
  std::lock_guard lock(mu_);
  if (t_) t_->Expiry = base::Time();
}

}  // namespace ombrix::auth
