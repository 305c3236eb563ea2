// Who is on the other end of a local API connection, and whether they may use the API:
// root and users with an active local login session are admitted.
#pragma once

#include <sys/types.h>

#include "base/result.h"

namespace ombrix::ipc {

struct Peer {
  uid_t uid = 0;
  pid_t pid = 0;
};

base::Result<Peer> PeerOf(int fd);
bool PeerAllowed(const Peer& peer);

}  // namespace ombrix::ipc
