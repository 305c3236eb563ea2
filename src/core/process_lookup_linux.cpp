// The socket's inode from the kernel's socket table (sock_diag netlink), then the process
// holding a descriptor to it from /proc.
#include <dirent.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/process_lookup.h"

namespace ombrix::core {

namespace {

struct Owner {
  uint32_t inode = 0;
  uint32_t uid = 0;
};

bool FindSocket(const TcpEnd& client, const TcpEnd& server, Owner& out) {
  int fd = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (fd < 0) return false;
  timeval tv{1, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  struct {
    nlmsghdr nl;
    inet_diag_req_v2 req;
  } msg{};
  msg.nl.nlmsg_len = sizeof msg;
  msg.nl.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nl.nlmsg_flags = NLM_F_REQUEST;
  msg.req.sdiag_family = client.v6 ? AF_INET6 : AF_INET;
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  msg.req.id.idiag_sport = htons(client.port);
  msg.req.id.idiag_dport = htons(server.port);
  std::memcpy(msg.req.id.idiag_src, client.addr.data(), client.v6 ? 16 : 4);
  std::memcpy(msg.req.id.idiag_dst, server.addr.data(), server.v6 ? 16 : 4);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  bool found = false;
  if (::sendto(fd, &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) ==
      ssize_t(sizeof msg)) {
    alignas(nlmsghdr) char buf[8192];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); n > 0 && NLMSG_OK(h, size_t(n));
         h = NLMSG_NEXT(h, n)) {
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) break;
      const auto* diag = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      out.inode = diag->idiag_inode;
      out.uid = diag->idiag_uid;
      found = out.inode != 0;
      break;
    }
  }
  ::close(fd);
  return found;
}

// The process with a descriptor on socket `inode`, looking only at processes of `uid`.
std::string HolderOf(const Owner& owner) {
  const std::string want = "socket:[" + std::to_string(owner.inode) + "]";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return "";
  std::string result;
  while (dirent* e = ::readdir(proc)) {
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    std::string dir = std::string("/proc/") + e->d_name;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0 || st.st_uid != owner.uid) continue;
    DIR* fds = ::opendir((dir + "/fd").c_str());
    if (fds == nullptr) continue;
    bool match = false;
    char link[64];
    while (dirent* f = ::readdir(fds)) {
      std::string path = dir + "/fd/" + f->d_name;
      ssize_t n = ::readlink(path.c_str(), link, sizeof link);
      if (n > 0 && std::string_view(link, size_t(n)) == want) {
        match = true;
        break;
      }
    }
    ::closedir(fds);
    if (match) {
      char exe[4096];
      ssize_t n = ::readlink((dir + "/exe").c_str(), exe, sizeof exe);
      if (n > 0) result.assign(exe, size_t(n));
      break;
    }
  }
  ::closedir(proc);
  return result;
}

}  // namespace

std::string ProgramOfConnection(const TcpEnd& client, const TcpEnd& server) {
  Owner owner;
  if (!FindSocket(client, server, owner)) return "";
  return HolderOf(owner);
}

}  // namespace ombrix::core
