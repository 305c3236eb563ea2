// Facts about the machine the service runs on, as the account knows its devices.
#pragma once

#include <string>

namespace ombrix::daemon {

// The platform name this build registers its device with and puts in its user agent.
extern const char* const kPlatform;

// The tunnel's name, which is also the core's name for the interface it creates.
extern const char* const kTunnelName;

// The machine's host name; empty when it cannot be read.
std::string HostName();

}  // namespace ombrix::daemon
