#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstring>

#include "core/sockopt.h"

namespace ombrix::core {

base::Error ApplySockOpt(int fd, const SockOpt& opt) {
  if (!opt.interface.empty()) {
    if (::setsockopt(fd, SOL_SOCKET, SO_BINDTODEVICE, opt.interface.data(),
                     socklen_t(opt.interface.size())) != 0) {
      return base::Errorf("bind to interface {}: {}", opt.interface, std::strerror(errno));
    }
  }
  if (opt.mark != 0) {
    unsigned int mark = opt.mark;
    if (::setsockopt(fd, SOL_SOCKET, SO_MARK, &mark, sizeof mark) != 0) {
      return base::Errorf("set mark {}: {}", opt.mark, std::strerror(errno));
    }
  }
  return {};
}

base::Error DeferAccept(int listener) {
  int seconds = 1;
  if (::setsockopt(listener, IPPROTO_TCP, TCP_DEFER_ACCEPT, &seconds, sizeof seconds) != 0) {
    return base::Errorf("defer accept: {}", std::strerror(errno));
  }
  return {};
}

}  // namespace ombrix::core
