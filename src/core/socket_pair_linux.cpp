#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/socket_pair.h"

namespace ombrix::core {

base::Result<std::pair<int, int>> MakeSocketPair() {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) {
    return base::Errorf("socketpair: {}", std::strerror(errno));
  }
  return std::pair{fds[0], fds[1]};
}

}  // namespace ombrix::core
