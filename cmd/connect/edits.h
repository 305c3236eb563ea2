// Changes the command line makes to records before sending them back: routing rule edits and
// the choice of a server by the name people type.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "ipc/records.h"

namespace ombrix::connect {

// A rule position as typed ("1" is the first rule); nullopt for anything but a positive
// decimal number.
std::optional<size_t> ParsePosition(std::string_view text);

// Appends a rule; `values` is a comma-separated list (blanks around items are dropped). The
// service judges the kind, the values and the action.
ipc::Routing AddRule(ipc::Routing r, std::string kind, std::string_view values, std::string action);
// Removes rule `n` (from 1); a position past the end is a failure in the user's words.
base::Result<ipc::Routing> RemoveRule(ipc::Routing r, size_t n);
// Moves rule `from` to position `to` (both from 1), shifting the rules in between.
base::Result<ipc::Routing> MoveRule(ipc::Routing r, size_t from, size_t to);

// The server the user means: the exact name, else the first whose name without its flag is
// `typed`. A name no server has is a failure in the user's words.
base::Result<std::string> MatchServer(const std::vector<ipc::Server>& servers,
                                      const std::string& typed);

}  // namespace ombrix::connect
