// The resolver file may be a mount of its own (containers and network namespaces bind one over
// /etc/resolv.conf), where nothing can be renamed over it: there it is rewritten in place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"
#include "netcfg/resolver_file.h"

namespace ombrix::netcfg {

namespace {

bool IsMountRoot(const std::filesystem::path& path) {
  struct statx st {};
  if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BASIC_STATS, &st) != 0) {
    return false;
  }
  return (st.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) != 0 &&
         (st.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
}

base::Error WriteInPlace(const std::filesystem::path& path, std::string_view text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return base::Errorf("open {}: {}", path.string(), std::strerror(errno));
  base::Error err;
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      err = base::Errorf("write {}: {}", path.string(), std::strerror(errno));
      break;
    }
    text.remove_prefix(size_t(n));
  }
  if (err.ok() && ::fsync(fd) != 0) {
    err = base::Errorf("sync {}: {}", path.string(), std::strerror(errno));
  }
  ::close(fd);
  return err;
}

}  // namespace

base::Error WriteResolverFile(const std::filesystem::path& path, std::string_view text) {
  if (IsMountRoot(path)) return WriteInPlace(path, text);
  return base::WriteFileAtomic(path, text, 0644);
}

}  // namespace ombrix::netcfg
