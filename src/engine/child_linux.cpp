/*
 * Serves the core's line protocol in a child process, over raw descriptors wrapped as C++ streams.
 * Broken pipes are ignored and the descriptor limit is raised before the core runs; a limit that
 * cannot be raised is only reported. Standard output is set aside before serving, so that stray
 * prints cannot mix with replies. The stream buffers end before the reply descriptor is closed,
 * because their destructor still flushes to it.
 */
#include <errno.h>
#include <fcntl.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <istream>
#include <ostream>
#include <streambuf>
#include <vector>

#include "engine/child.h"
#include "engine/descriptor_limit.h"
#include "engine/engine.h"

namespace ombrix::engine {
namespace {

// A buffered stream over a file descriptor it does not own.
class FdBuf : public std::streambuf {
 public:
  FdBuf(int fd, size_t in, size_t out) : fd_(fd), in_(in), out_(out) {
    // An empty get area makes the first read go to underflow.
    setg(in_.data(), in_.data(), in_.data());
    if (!out_.empty()) setp(out_.data(), out_.data() + out_.size());
  }
  ~FdBuf() override { sync(); }

 protected:
  int_type underflow() override {
    for (;;) {
      ssize_t n = ::read(fd_, in_.data(), in_.size());
      if (n > 0) {
        setg(in_.data(), in_.data(), in_.data() + n);
        return traits_type::to_int_type(*gptr());
      }
      // An interrupted read is repeated; end of input and other errors both end the stream.
      if (n == 0 || errno != EINTR) return traits_type::eof();
    }
  }

  int_type overflow(int_type c) override {
    if (sync() != 0) return traits_type::eof();
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
      *pptr() = traits_type::to_char_type(c);
      pbump(1);
    }
    return traits_type::not_eof(c);
  }

  int sync() override {
    const char* p = pbase();
    while (p < pptr()) {
      // write may take only part of the data, so the loop goes on from where it stopped.
      ssize_t n = ::write(fd_, p, size_t(pptr() - p));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return -1;
      p += n;
    }
    setp(out_.data(), out_.data() + out_.size());
    return 0;
  }

 private:
  int fd_;
  std::vector<char> in_, out_;
};

}  // namespace

int RunCoreChild() {
  // A peer that closes while the core writes to it must end that flow, not the whole core.
  std::signal(SIGPIPE, SIG_IGN);
  if (auto limit = RaiseDescriptorLimit(); !limit.ok()) {
    std::fprintf(stderr, "core: %s\n", limit.error().text().c_str());
  }
  // The copy gets a number of 3 or above, clear of the standard streams, and closes on exec, so
  // programs the core starts do not inherit it.
  int replies = fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  if (replies < 0 || dup2(STDERR_FILENO, STDOUT_FILENO) < 0) {
    std::perror("core: set standard output aside");
    return 1;
  }
  base::Error err;
  {
    FdBuf in_buf(STDIN_FILENO, 1 << 20, 0);
    FdBuf out_buf(replies, 1, 4096);
    std::istream input(&in_buf);
    std::ostream output(&out_buf);
    err = ServeChild(input, output);
  }
  close(replies);
  if (!err.ok()) {
    std::fprintf(stderr, "core: %s\n", err.text().c_str());
    return 1;
  }
  return 0;
}

}  // namespace ombrix::engine
