// How large the local API's messages may grow: the service reads request bodies up to one
// bound, and the client reads answers up to another that covers the largest status.
#pragma once

#include <cstddef>

namespace ombrix::ipc {

// The largest request body the service reads.
inline constexpr size_t kRequestLimit = 16 << 20;

// The largest answer body the client reads: it covers the largest status. Its parts that can
// grow large are the stored routing, which came from one settings request and which
// normalising makes at most three and a half times as long (a one-letter international name
// is the worst case), the selected name from another request, and the records of the
// account's answers (servers, access, device), each of at most half a request's size.
inline constexpr size_t kAnswerLimit = 8 * kRequestLimit;

}  // namespace ombrix::ipc
