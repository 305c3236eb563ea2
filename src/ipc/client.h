// The client side of the local API: one operation per route, over the service's Unix socket.
// Failures are values: the service's Problem (code and Russian message), ErrNotRunning when
// the socket cannot be reached, or the context's own failure when the caller gave up.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/result.h"
#include "ipc/limits.h"
#include "ipc/records.h"

namespace ombrix::ipc {

// "служба Ombrix Connect не запущена", recognisable by identity through wrapping. The client
// returns it as "<text> (<cause>)" with the transport's failure as the cause text.
extern const base::Error& ErrNotRunning;

struct IdleConnections;

// Safe to use from several threads at once: requests in flight together use connections of
// their own, and connections the server keeps open are reused. Copies share them.
class Client {
 public:
  // A client of the service at `socket_path` that reads at most `answer_limit` bytes of an
  // answer's body.
  explicit Client(std::string socket_path, size_t answer_limit = kAnswerLimit);

  base::Result<ipc::Status> Status(const base::Context& ctx) const;
  // The long-poll: answers once the version passes `after`, or after the service's time limit.
  base::Result<ipc::Status> Wait(const base::Context& ctx, uint64_t after) const;
  // Starts a browser sign-in; the authorization URL to open.
  base::Result<std::string> Login(const base::Context& ctx) const;
  base::Error CancelLogin(const base::Context& ctx) const;
  // Completes the pending sign-in with the address the browser ended on.
  base::Error PasteLogin(const base::Context& ctx, const std::string& address) const;
  base::Error Logout(const base::Context& ctx, bool forget) const;
  base::Error Connect(const base::Context& ctx) const;
  base::Error Disconnect(const base::Context& ctx) const;
  base::Error Refresh(const base::Context& ctx) const;
  base::Error CheckUpdate(const base::Context& ctx) const;
  base::Error InstallUpdate(const base::Context& ctx) const;
  base::Error Update(const base::Context& ctx, const Settings& settings) const;

  const std::string& path() const { return path_; }

 private:
  // One request: `body` (when not null) is sent as JSON; a success answer's body is decoded
  // into `*result` when `result` is not null.
  base::Error Do(const base::Context& ctx, std::string_view method, const std::string& target,
                 const base::Json* body, base::Json* result) const;

  std::string path_;
  size_t answer_limit_;
  std::shared_ptr<IdleConnections> idle_;
};

// A client of the service at PipePath().
Client NewClient();

// A server name without its leading flag and pictographs, trimmed.
std::string Display(std::string_view name);
// The two-letter country code that the name's leading flag spells, or empty text.
std::string Country(std::string_view name);

}  // namespace ombrix::ipc
