/*
 * Opens, probes and removes the Unix domain socket behind the local API. Listen and Dial both
 * build their address through Address, and Listen also uses Dial to learn whether an existing
 * socket file still has a server behind it. Ownership of the descriptor decides who cleans up: a
 * Listener that still holds one closes it and unlinks the path, while a released one does neither
 * and a SocketFile can remove the file later.
 */
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "ipc/transport.h"

namespace ombrix::ipc {
namespace {

base::Error SysError(std::string_view what, int err) {
  return base::Errorf("{}: {}", what, std::strerror(err));
}

// The path must leave room for a terminating zero, which the zeroed struct supplies: with Linux's
// 108-byte sun_path, 107 bytes pass and 108 are refused.
base::Result<sockaddr_un> Address(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path) {
    return base::Errorf("socket path {} is empty or too long", path);
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

}  // namespace

std::string PipePath() {
  const char* env = std::getenv(kPipeEnv);
  return env != nullptr && *env != '\0' ? env : kDefaultPipe;
}

Listener& Listener::operator=(Listener&& o) noexcept {
  if (this != &o) {
    this->~Listener();
    fd_ = o.fd_;
    path_ = std::move(o.path_);
    o.fd_ = -1;
  }
  return *this;
}

Listener::~Listener() {
  if (fd_ >= 0) {
    ::close(fd_);
    ::unlink(path_.c_str());
  }
}

int Listener::release() {
  int fd = fd_;
  fd_ = -1;
  return fd;
}

SocketFile::SocketFile(const Listener& listener) : path_(listener.path()) {
  struct stat st {};
  if (listener.fd() < 0 || ::lstat(path_.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return;
  // The duplicate keeps the socket open after the server closes its own descriptor. If any step
  // here fails, fd_ stays negative and Remove() does nothing.
  fd_ = ::fcntl(listener.fd(), F_DUPFD_CLOEXEC, 0);
  device_ = st.st_dev;
  inode_ = st.st_ino;
}

SocketFile::~SocketFile() {
  if (fd_ >= 0) ::close(fd_);
}

void SocketFile::Remove() {
  if (fd_ < 0) return;
  struct stat st {};
  if (::lstat(path_.c_str(), &st) == 0 && st.st_dev == device_ && st.st_ino == inode_) {
    ::unlink(path_.c_str());
  }
  ::close(fd_);
  fd_ = -1;
}

base::Result<int> Dial(const std::string& path) {
  OMBRIX_ASSIGN_OR_RETURN(auto addr, Address(path));
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("socket", errno);
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // close() may overwrite errno, so the connect error is saved first.
    int err = errno;
    ::close(fd);
    return SysError("dial unix " + path, err);
  }
  return fd;
}

base::Result<Listener> Listen(const std::string& path) {
  OMBRIX_ASSIGN_OR_RETURN(auto addr, Address(path));
  struct stat st {};
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return base::Errorf("listen unix {}: path exists", path);
    auto live = Dial(path);
    if (live.ok()) {
      ::close(*live);
      return base::Errorf("listen unix {}: another server is listening there", path);
    }
    ::unlink(path.c_str());
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("socket", errno);
  Listener listener(fd, path);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    int err = errno;
    // After a failed bind the path is not this listener's, so its destructor must not unlink it.
    listener.release();
    ::close(fd);
    return SysError("listen unix " + path, err);
  }
  // Connecting needs write permission on the file. The mode is set before listen(), so it is in
  // place before the first connection can succeed.
  if (::chmod(path.c_str(), 0666) != 0) return SysError("chmod " + path, errno);
  if (::listen(fd, SOMAXCONN) != 0) return SysError("listen unix " + path, errno);
  return listener;
}

}  // namespace ombrix::ipc
