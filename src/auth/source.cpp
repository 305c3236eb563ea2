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
  // One refresh at a time. The tokens themselves are read and written under mu_ alone, so
  // Session() never waits for a refresh that is out on the network.
  std::lock_guard refreshing(refresh_mu_);
  std::optional<Tokens> current = Session();
  if (!current) return ErrSignedOut;
  if (current->expiry.utc() - client_.clock->Now().utc() > kExpiryMargin)
    return current->access_token;

  auto fresh = client_.Refresh(ctx, *current);
  uint64_t change;
  std::optional<Tokens> stored;
  {
    std::lock_guard lock(mu_);
    // A sign-in or sign-out while the refresh ran wins over what the refresh brought.
    if (!t_ || t_->refresh_token != current->refresh_token) {
      if (!t_) return ErrSignedOut;
      return t_->access_token;
    }
    if (!fresh.ok()) {
      if (!fresh.error().Is(ErrSignedOut)) return fresh.error();  // kept for the next try
      t_.reset();
    } else {
      t_ = *fresh;
    }
    change = ++changes_;
    stored = t_;
  }
  publish(change, stored);
  if (!fresh.ok()) return fresh.error();
  return fresh->access_token;
}

void Source::Invalidate() {
  std::lock_guard lock(mu_);
  if (t_) t_->expiry = base::Time();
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
