/*
 * Identifies the process at the other end of a Unix socket from kernel-held credentials, then asks
 * logind whether its user has an active, non-remote session.
 */
#include <sys/socket.h>
#include <systemd/sd-login.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ipc/peer.h"

namespace ombrix::ipc {

base::Result<Peer> PeerOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) {
    return base::Errorf("peer credentials: {}", std::strerror(errno));
  }
  return Peer{cred.uid, cred.pid};
}

bool PeerAllowed(const Peer& peer) {
  if (peer.uid == 0) return true;
  char** sessions = nullptr;
  int n = sd_uid_get_sessions(peer.uid, /*require_active=*/1, &sessions);
  bool local = false;
  // An error gives a negative n, so the loop is skipped and the answer stays false. After a match
  // it runs on, because every string must be freed.
  for (int i = 0; i < n; ++i) {
    if (!local && sd_session_is_active(sessions[i]) > 0 && sd_session_is_remote(sessions[i]) == 0) {
      local = true;
    }
    std::free(sessions[i]);
  }
  std::free(sessions);
  return local;
}

}  // namespace ombrix::ipc
