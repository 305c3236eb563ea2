// The CPU time the calling thread has used, user and system, for benchmarks that run our side
// on a thread of its own.
#pragma once

#include <sys/resource.h>

namespace ombrix::core {

inline double ThreadCpu() {
  rusage u{};
  ::getrusage(RUSAGE_THREAD, &u);
  return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace ombrix::core
