// Where the local API lives and how its listener is opened. On Linux it is a Unix domain
// socket; the default path can be replaced through OMBRIX_CONNECT_PIPE.
#pragma once

#include <string>

#include "base/result.h"

namespace ombrix::ipc {

inline constexpr const char* kDefaultPipe = "/run/ombrix-connect.sock";
inline constexpr const char* kPipeEnv = "OMBRIX_CONNECT_PIPE";

// The socket path: OMBRIX_CONNECT_PIPE when set and not empty, else the default.
std::string PipePath();

// An open listening socket; closes it (and removes its path) when destroyed unless released.
class Listener {
 public:
  Listener() = default;
  Listener(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  Listener(Listener&& o) noexcept : fd_(o.fd_), path_(std::move(o.path_)) { o.fd_ = -1; }
  Listener& operator=(Listener&& o) noexcept;
  ~Listener();

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }
  // Hands the descriptor to the caller; the path stays in place.
  int release();

 private:
  int fd_ = -1;
  std::string path_;
};

// The socket file of a listener whose descriptor is handed on (to a server that closes it
// without removing the path). It keeps the socket open until Remove(), so no other server can
// take the path over meanwhile and the file's identity cannot be reused; Remove() deletes the
// path only while it still names that file, then lets the socket go.
class SocketFile {
 public:
  explicit SocketFile(const Listener& listener);
  SocketFile(const SocketFile&) = delete;
  SocketFile& operator=(const SocketFile&) = delete;
  ~SocketFile();
  void Remove();

 private:
  int fd_ = -1;
  std::string path_;
  unsigned long long device_ = 0, inode_ = 0;
};

// Opens the listener at `path`, readable and writable for every local user (the server's
// peer check decides who may use it). A path held by a live server is refused; a stale
// socket file left by a crash is replaced.
base::Result<Listener> Listen(const std::string& path);

// Connects to the listener at `path`; the descriptor is the caller's.
base::Result<int> Dial(const std::string& path);

}  // namespace ombrix::ipc
