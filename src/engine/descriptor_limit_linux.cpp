/*
 * Raises the soft descriptor limit to the hard limit, or to the kernel's ceiling when the hard
 * limit is infinite. The hard limit is passed back unchanged, so the raise needs no privilege.
 */
#include <sys/resource.h>

#include <cerrno>
#include <cstring>
#include <fstream>

#include "engine/descriptor_limit.h"

namespace ombrix::engine {
namespace {

// The kernel's ceiling for any one process; an unlimited hard limit still stops there.
uint64_t KernelCeiling() {
  std::ifstream in("/proc/sys/fs/nr_open");
  uint64_t n = 0;
  if (in >> n && n > 0) return n;
  // Used when the file cannot be read or holds no positive number.
  return 1u << 20;
}

}  // namespace

base::Result<uint64_t> RaiseDescriptorLimit() {
  rlimit lim{};
  if (getrlimit(RLIMIT_NOFILE, &lim) != 0) {
    return base::Errorf("descriptor limit: {}", std::strerror(errno));
  }
  if (lim.rlim_cur == RLIM_INFINITY) return KernelCeiling();
  rlim_t want = lim.rlim_max == RLIM_INFINITY ? rlim_t(KernelCeiling()) : lim.rlim_max;
  // Already high enough; the limit is never lowered.
  if (lim.rlim_cur >= want) return uint64_t(lim.rlim_cur);
  rlimit raised{want, lim.rlim_max};
  if (setrlimit(RLIMIT_NOFILE, &raised) != 0) {
    return base::Errorf("descriptor limit: raise {} to {}: {}", lim.rlim_cur, want,
                        std::strerror(errno));
  }
  return uint64_t(want);
}

}  // namespace ombrix::engine
