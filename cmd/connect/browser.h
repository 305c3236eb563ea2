// Opening an address in the user's browser, when a desktop session is there to show it.
#pragma once

#include <string>

namespace ombrix::connect {

// True when a graphical session is reachable and an opener program is installed.
bool CanOpenBrowser();
// Starts the opener for an http(s) address without waiting for it; false when it could not
// be started or the address is not http(s).
bool OpenBrowser(const std::string& url);

}  // namespace ombrix::connect
