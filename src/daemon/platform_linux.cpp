#include <unistd.h>

#include <climits>

#include "daemon/platform.h"

namespace ombrix::daemon {

const char* const kPlatform = "linux";
// Linux tools handle interface names without spaces or capitals best.
const char* const kTunnelName = "ombrix-connect";

std::string HostName() {
  char name[HOST_NAME_MAX + 1] = {};
  if (::gethostname(name, sizeof name - 1) != 0) return {};
  return name;
}

}  // namespace ombrix::daemon
