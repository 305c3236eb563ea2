// The core child as the service program runs it, for tests: `engine_core_child core`.
// With CORE_CHILD_NOISE set, a thread keeps printing to standard output once the child has
// pointed it at standard error, the way a chatty core would.
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "engine/child.h"

namespace {

bool StdoutIsStderr() {
  struct stat out {
  }, err{};
  return fstat(1, &out) == 0 && fstat(2, &err) == 0 && out.st_dev == err.st_dev &&
         out.st_ino == err.st_ino;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2 || std::string(argv[1]) != "core") {
    std::fprintf(stderr, "usage: %s core\n", argv[0]);
    return 2;
  }
  if (std::getenv("CORE_CHILD_NOISE") != nullptr) {
    std::thread([] {
      while (!StdoutIsStderr()) std::this_thread::sleep_for(std::chrono::microseconds(100));
      for (int i = 0;; ++i) {
        std::printf("core noise %d on standard output\n", i);
        std::fflush(stdout);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
      }
    }).detach();
  }
  return ombrix::engine::RunCoreChild();
}
