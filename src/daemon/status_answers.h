// The status as the local API sends it: encoded once per version and shared by every answer
// of that version, however many long-polls a change wakes.
//
// Building it takes the daemon's state lock, which a settings change may hold while it saves,
// so it is built on a worker and never on the server's own thread; requests that arrive
// meanwhile wait for that one build.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "base/signal.h"
#include "ipc/http_server.h"

namespace ombrix::daemon {

class Daemon;

class StatusAnswers : public std::enable_shared_from_this<StatusAnswers> {
 public:
  StatusAnswers(std::weak_ptr<Daemon> daemon, std::chrono::nanoseconds limit)
      : daemon_(std::move(daemon)), limit_(limit) {}

  // Answers with the status at once when `after` is absent or older than the version;
  // otherwise once the version passes it, or with the same version after the limit.
  void Serve(const std::shared_ptr<ipc::Exchange>& ex, std::optional<uint64_t> after);

 private:
  struct Encoded {
    uint64_t version = 0;
    base::Signal changed;  // fires once `version` is no longer the current one
    std::shared_ptr<const std::string> bytes;
  };
  struct Request {
    std::shared_ptr<ipc::Exchange> ex;
    std::optional<uint64_t> after;
    bool waited = false;  // answered with whatever is current, whatever `after` says
  };

  void Take(Request r);
  void Answer(Request r, const Encoded& e);
  std::variant<Encoded, int> Encode();
  void Build();

  std::weak_ptr<Daemon> daemon_;
  std::chrono::nanoseconds limit_;
  std::mutex mu_;
  std::optional<Encoded> current_;
  bool building_ = false;
  std::vector<Request> waiting_;  // for the build under way
};

}  // namespace ombrix::daemon
