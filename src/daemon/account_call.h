// Daemon::CallAccount: one account API call, repeated once with a refreshed token when the API
// refuses the current one. Refused twice, the session is no longer usable.
#pragma once

#include "api/client.h"
#include "daemon/daemon.h"
#include "daemon/failures.h"

namespace ombrix::daemon {

namespace detail {
inline const base::Error& FailureOf(const base::Error& e) { return e; }
template <class T>
base::Error FailureOf(const base::Result<T>& r) {
  return r.error();
}
}  // namespace detail

template <class Op>
auto Daemon::CallAccount(const base::Context& ctx, Op op) -> decltype(op(ctx)) {
  auto result = op(ctx);
  if (!detail::FailureOf(result).Is(api::ErrUnauthorized)) return result;
  src_->Invalidate();
  result = op(ctx);
  if (detail::FailureOf(result).Is(api::ErrUnauthorized)) return ErrSignedOut;
  return result;
}

}  // namespace ombrix::daemon
