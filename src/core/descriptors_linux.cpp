#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include "core/descriptors.h"

namespace ombrix::core {

bool InDescriptorReserve(int fd) {
  // Asked every time: the limit may be changed from outside while the engine runs.
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return false;
  return fd >= 0 && rlim_t(fd) + kDescriptorReserve >= lim.rlim_cur;
}

int DuplicateDescriptor(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

void CloseDescriptor(int fd) { ::close(fd); }

}  // namespace ombrix::core
