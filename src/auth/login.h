// One sign-in in progress: the authorisation URL to open, the loopback listener that
// receives the browser's redirect, and the single result.
#pragma once

#include <memory>
#include <string>

#include "auth/client.h"

namespace ombrix::auth {

class Login {
 public:
  ~Login();
  Login(const Login&) = delete;
  Login& operator=(const Login&) = delete;

  const std::string& URL() const { return url_; }

  // Blocks until the sign-in ends or `ctx` does; when `ctx` ends first the sign-in is
  // cancelled and the context's failure is returned.
  base::Result<Tokens> Wait(const base::Context& ctx);
  // Completes the sign-in from the address the browser ended on.
  base::Error Paste(const base::Context& ctx, const std::string& text);
  // Ends the sign-in with ErrLoginCancelled; harmless more than once and after the end.
  void Cancel();

 private:
  friend class Client;
  struct Impl;
  explicit Login(std::unique_ptr<Impl> impl);
  std::string url_;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrix::auth
