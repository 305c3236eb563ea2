// The line protocol between the service and its core child. Parent to child: the compact
// configuration, then "sum a,b,..." and "obs" commands, then end of input. Child to parent:
// one reply line per message, marked so it stands out from the core's own output.
#pragma once

#include <istream>
#include <ostream>
#include <string>
#include <string_view>

#include "base/result.h"
#include "engine/host.h"

namespace ombrix::engine {

// Record separator, "OB", space: the start of every reply line.
inline constexpr std::string_view kReplyMarker = "\036OB ";

// Writes one reply line (line breaks inside `payload` become spaces) and flushes.
void WriteReply(std::ostream& out, std::string_view payload);

// The child's side of the protocol over any core host: start it with the first line, answer
// commands until the input ends, then stop it.
base::Error Serve(std::istream& input, std::ostream& output, Core& core);

// The configuration without insignificant white space, so it travels as one line; the text
// is otherwise kept byte for byte. Fails when it is not valid JSON.
base::Result<std::string> CompactJson(std::string_view text);

}  // namespace ombrix::engine
