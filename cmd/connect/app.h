// The command-line client `connect`: runs one command against the service's local API.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "ipc/client.h"

namespace ombrix::connect {

// `args` are the words after the program name; returns the exit status.
int Run(const std::vector<std::string>& args, const ipc::Client& client, std::ostream& out,
        std::ostream& err);

}  // namespace ombrix::connect
