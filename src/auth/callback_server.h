// The one-shot HTTP listener on 127.0.0.1 that receives the browser's redirect. Only
// "GET /callback" reaches the handler (other methods get 405, other paths 404); the request
// headers must arrive within 10 seconds. Handlers run on a small pool of their own, so a slow
// token exchange never holds up the listener.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace ombrix::auth {

struct Page {
  int status = 200;
  std::string html;
};

class CallbackServer {
 public:
  // `query` is the request's query without the "?"; `ctx` ends when the server closes.
  using Handler = std::function<Page(const base::Context& ctx, const std::string& query)>;

  // Opens the listener on 127.0.0.1 with a port chosen by the system.
  static base::Result<std::unique_ptr<CallbackServer>> Listen();
  ~CallbackServer();  // Stop()
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  int Port() const;
  // Starts answering requests with `handler`; call once.
  void Serve(Handler handler);
  // Closes the listener and every connection after `delay`; answers not yet written by then
  // are dropped.
  void CloseAfter(std::chrono::milliseconds delay);
  // Closes at once and waits for running handlers; later calls do nothing.
  void Stop();

  struct Impl;

 private:
  explicit CallbackServer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace ombrix::auth
