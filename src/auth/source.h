// The token source: holds the session for the whole service and hands out a valid access
// token, refreshing it shortly before it expires. Every change of the session goes to
// `Save`, always after the source's own lock has been released, so `Save` may take the
// caller's locks. Reading the session never waits for a refresh in progress.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "auth/client.h"

namespace ombrix::auth {

class Source {
 public:
  using SaveFunc = std::function<void(const std::optional<Tokens>&)>;

  Source(Client client, SaveFunc save, std::optional<Tokens> initial);

  std::optional<Tokens> Session() const;
  void Set(std::optional<Tokens> t);
  // The access token; refreshed first when it expires within 60 seconds.
  base::Result<std::string> Token(const base::Context& ctx);
  // Makes the next Token call refresh.
  void Invalidate();

 private:
  // Hands change number `change` to Save unless a later change has been handed over already.
  void publish(uint64_t change, const std::optional<Tokens>& t);

  Client client_;
  SaveFunc save_;
  std::mutex refresh_mu_;  // held across a refresh, so only one runs at a time
  mutable std::mutex mu_;
  std::optional<Tokens> t_;
  uint64_t changes_ = 0;  // under mu_
  // Held while Save runs, so that saves arrive in the order of the changes.
  std::mutex save_mu_;
  uint64_t saved_ = 0;  // under save_mu_
};

}  // namespace ombrix::auth
