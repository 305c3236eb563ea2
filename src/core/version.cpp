#include <fmt/format.h>
#include <unistd.h>

#include "core/core.h"

namespace ombrix::core {

Version CoreVersion() { return Version{1, 0, 0}; }

std::string VersionText() {
  Version v = CoreVersion();
  return fmt::format("{}.{}.{}", v.major, v.minor, v.patch);
}

Conn& Conn::operator=(Conn&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.release();
  }
  return *this;
}

Conn::~Conn() {
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace ombrix::core
