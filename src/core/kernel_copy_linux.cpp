#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "core/descriptors.h"
#include "core/kernel_copy.h"

namespace ombrix::core {

namespace {

class SplicePipe final : public KernelCopy {
 public:
  SplicePipe(int r, int w, int64_t capacity) : r_(r), w_(w), capacity_(capacity) {}
  ~SplicePipe() override {
    ::close(r_);
    ::close(w_);
  }

  Step Fill(int from) override {
    ssize_t n = ::splice(from, nullptr, w_, nullptr, size_t(capacity_ - pending_),
                         SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      pending_ += n;
      return {Status::kMoved, n};
    }
    if (n == 0) return {Status::kEnd};
    return {Classify(errno)};
  }

  Step Drain(int to) override {
    // Never SPLICE_F_MORE: it corks the socket, and whatever is left of a burst after its last
    // full segment would wait for TCP's cork timer (about 200 ms) instead of leaving now.
    ssize_t n =
        ::splice(r_, nullptr, to, nullptr, size_t(pending_), SPLICE_F_MOVE | SPLICE_F_NONBLOCK);
    if (n > 0) {
      pending_ -= n;
      return {Status::kMoved, n};
    }
    return {n == 0 ? Status::kFailed : Classify(errno)};
  }

  int64_t pending() const override { return pending_; }

 private:
  static Status Classify(int err) {
    if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) return Status::kWouldBlock;
    if (err == EINVAL || err == ENOSYS) return Status::kUnsupported;
    return Status::kFailed;
  }

  int r_, w_;
  int64_t capacity_;
  int64_t pending_ = 0;
};

}  // namespace

std::unique_ptr<KernelCopy> KernelCopy::Make() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
  // The copy through memory needs no descriptor, so it is the one to fall back on.
  if (InDescriptorReserve(std::max(fds[0], fds[1]))) {
    ::close(fds[0]);
    ::close(fds[1]);
    return nullptr;
  }
  // A larger pipe moves more per wake-up; the system may refuse, the default still works.
  int size = ::fcntl(fds[1], F_SETPIPE_SZ, 1 << 20);
  if (size <= 0) size = ::fcntl(fds[1], F_GETPIPE_SZ);
  if (size <= 0) size = 65536;
  return std::make_unique<SplicePipe>(fds[0], fds[1], size);
}

}  // namespace ombrix::core
