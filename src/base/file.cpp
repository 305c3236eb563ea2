#include "base/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/crypto.h"

namespace ombrix::base {

const Error& ErrNotExist = Sentinel("file does not exist");

namespace {

Error SysError(std::string_view op, const std::filesystem::path& path, int err) {
  Error cause = err == ENOENT ? ErrNotExist : Error::New(std::strerror(err));
  if (err == ENOENT) {
    return Error::WithCause(fmt::format("{} {}: {}", op, path.string(), std::strerror(err)), cause);
  }
  return Error::Wrap(fmt::format("{} {}", op, path.string()), cause);
}

Error WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error::New(std::strerror(errno));
    }
    data.remove_prefix(size_t(n));
  }
  return {};
}

// Flushes a folder's entries, so that a rename inside it survives a crash. Filesystems that
// cannot sync a folder say EINVAL; there is nothing more to do on them.
Error SyncDir(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return SysError("open", dir, errno);
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) return SysError("sync", dir, err);
  return {};
}

}  // namespace

Error MakeDirs(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    return S_ISDIR(st.st_mode) ? Error() : Errorf("mkdir {}: not a directory", dir.string());
  }
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    OMBRIX_RETURN_IF_ERROR(MakeDirs(dir.parent_path(), mode));
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return SysError("mkdir", dir, errno);
  return {};
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return SysError("open", path, errno);
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return SysError("read", path, err);
    }
    if (n == 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return out;
}

Error WriteFileAtomic(const std::filesystem::path& path, std::string_view data, mode_t mode,
                      std::string_view temp_prefix) {
  std::filesystem::path dir = path.parent_path();
  if (dir.empty()) dir = ".";
  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < 10 && fd < 0; ++attempt) {
    temp = dir / (std::string(temp_prefix) + RandomName(10));
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0 && errno != EEXIST) return SysError("create", temp, errno);
  }
  if (fd < 0) return SysError("create", temp, EEXIST);

  Error err = WriteAll(fd, data);
  if (err.ok() && ::fchmod(fd, mode) != 0) err = Error::New(std::strerror(errno));
  if (err.ok() && ::fsync(fd) != 0) err = Error::New(std::strerror(errno));
  if (::close(fd) != 0 && err.ok()) err = Error::New(std::strerror(errno));
  if (err.ok() && ::rename(temp.c_str(), path.c_str()) != 0) {
    err = SysError("rename", path, errno);
  } else if (!err.ok()) {
    err = Error::Wrap(fmt::format("write {}", temp.string()), err);
  } else {
    return SyncDir(dir);
  }
  ::unlink(temp.c_str());
  return err;
}

}  // namespace ombrix::base
