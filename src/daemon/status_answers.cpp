/*
 * Answers status requests from a cached encoding and replaces it once its signal has fired. Take
 * answers from the cache or queues the request, and the first one queued starts Build on a worker,
 * which then answers the whole queue. Answer parks a request that must wait and later sends it
 * through Take again. The lock guards cache, queue and build flag, and is released before replies.
 */
#include "daemon/status_answers.h"

#include <cstdio>
#include <exception>

#include "base/json_full.h"
#include "daemon/daemon.h"

namespace ombrix::daemon {

void StatusAnswers::Serve(const std::shared_ptr<ipc::Exchange>& ex, std::optional<uint64_t> after) {
  Take({ex, after, false});
}

void StatusAnswers::Take(Request r) {
  std::unique_lock lock(mu_);
  if (current_ && !current_->changed.Fired()) {
    Encoded e = *current_;
    lock.unlock();
    return Answer(std::move(r), e);
  }
  std::shared_ptr<ipc::Exchange> ex = r.ex;
  waiting_.push_back(std::move(r));
  if (building_) return;
  building_ = true;
  lock.unlock();
  ex->Blocking([self = shared_from_this()] { self->Build(); });
}

void StatusAnswers::Answer(Request r, const Encoded& e) {
  // With version 7, an after of 6 is answered at once and 7 waits. A request that has waited once
  // is not parked again.
  if (r.waited || !r.after || *r.after < e.version) {
    return r.ex->Reply({200, "application/json; charset=utf-8", e.bytes});
  }
  r.ex->WaitThen(e.changed, limit_, [self = shared_from_this(), ex = r.ex] {
    self->Take({ex, std::nullopt, true});
  });
}

// The current status, encoded; a failure answer's status when it cannot be had.
std::variant<StatusAnswers::Encoded, int> StatusAnswers::Encode() {
  auto d = daemon_.lock();
  if (!d) return 503;
  try {
    ipc::Status status = d->Status();
    Encoded e;
    e.version = status.version;
    e.bytes = std::make_shared<const std::string>(base::Compact(ipc::ToJson(status)));
    // A change since Status was read would pair old bytes with a newer signal, hiding that they
    // are stale.
    if (auto [version, changed] = d->Changes(); version == e.version) {
      e.changed = changed;
    } else {
      e.changed.Fire();  // already out of date: the next request builds again
    }
    return e;
  } catch (const std::exception& ex) {
    std::fprintf(stderr, "local API: status failed: %s\n", ex.what());
    return 500;
  }
}

void StatusAnswers::Build() {
  auto built = Encode();
  const auto* e = std::get_if<Encoded>(&built);
  std::vector<Request> waiting;
  {
    std::lock_guard lock(mu_);
    if (e != nullptr) current_ = *e;
    waiting.swap(waiting_);
    building_ = false;
  }
  for (Request& r : waiting) {
    if (e != nullptr) {
      Answer(std::move(r), *e);
    } else {
      r.ex->Reply({std::get<int>(built), "", ""});
    }
  }
}

}  // namespace ombrix::daemon
