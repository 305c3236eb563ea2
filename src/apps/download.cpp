// Download of a release's file: the signed digest is checked before any byte is fetched, a
// working file ".part" carries an unfinished download over to the next attempt, and only a
// file of the right size and digest gets its final name.
#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "apps/client.h"
#include "apps/verify.h"
#include "base/encoding.h"

namespace ombrix::apps {
namespace {

constexpr size_t kReadChunk = 64 << 10;

base::Error Unverified(std::string_view why) {
  return base::Error::WithCause(fmt::format("{}: {}", ErrVerification.text(), why),
                                ErrVerification);
}

base::Error Sys(std::string_view op, const std::filesystem::path& path) {
  return base::Errorf("{} {}: {}", op, path.string(), std::strerror(errno));
}

// Closes the descriptor on every way out unless Close was called.
class File {
 public:
  explicit File(int fd) : fd_(fd) {}
  ~File() {
    if (fd_ >= 0) ::close(fd_);
  }
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  int fd() const { return fd_; }
  bool Close() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0;
  }

 private:
  int fd_;
};

base::Error WriteAll(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Sys("write", path);
    data.remove_prefix(size_t(n));
  }
  return {};
}

// Empties the file and the hash: the download starts from the first byte.
base::Error StartOver(int fd, const std::filesystem::path& path, Sha256Hash& hash,
                      int64_t& offset) {
  hash.Reset();
  offset = 0;
  if (::ftruncate(fd, 0) != 0) return Sys("truncate", path);
  if (::lseek(fd, 0, SEEK_SET) < 0) return Sys("seek", path);
  return {};
}

}  // namespace

base::Result<std::filesystem::path> Client::Download(const base::Context& ctx,
                                                     const std::filesystem::path& folder,
                                                     const Progress& progress,
                                                     const Artifact& a) const {
  OMBRIX_RETURN_IF_ERROR(SameOrigin(a.url));
  auto signature = base::DecodeBase64(a.signature);
  if (!signature.ok() || signature->size() != 64) {
    return Unverified("no valid signature in the update");
  }
  auto digest = base::DecodeHex(a.sha256);
  if (!digest.ok() || digest->size() != 32) return Unverified("no valid sha256 in the update");
  if (!VerifyEd25519(config_.public_key, *digest, *signature)) {
    return Unverified("signature is not by the Ombrix key");
  }

  std::filesystem::path target = folder / FileName(a);
  std::filesystem::path part = target;
  part += ".part";
  File file(::open(part.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  if (file.fd() < 0) return Sys("open", part);

  // What an earlier attempt left: its length is where the download goes on.
  Sha256Hash hash;
  int64_t have = 0;
  std::string buf(kReadChunk, '\0');
  for (;;) {
    ssize_t n = ::read(file.fd(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Sys("read", part);
    if (n == 0) break;
    hash.Add(std::string_view(buf.data(), size_t(n)));
    have += n;
  }
  if (have > a.size_bytes) {
    OMBRIX_RETURN_IF_ERROR(StartOver(file.fd(), part, hash, have));
  }
  if (have < a.size_bytes) {
    OMBRIX_RETURN_IF_ERROR(Fetch(ctx, file.fd(), part, hash, have, progress, a));
  }

  if (::fsync(file.fd()) != 0) return Sys("sync", part);
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return Sys("stat", part);
  std::string sum = hash.Sum();
  if (st.st_size != a.size_bytes || CRYPTO_memcmp(sum.data(), digest->data(), sum.size()) != 0) {
    (void)file.Close();
    ::unlink(part.c_str());
    return Unverified("size or sha256 differs");
  }
  if (!file.Close()) return Sys("close", part);
  if (::rename(part.c_str(), target.c_str()) != 0) return Sys("rename", part);
  return target;
}

base::Error Client::Fetch(const base::Context& ctx, int fd, const std::filesystem::path& part,
                          Sha256Hash& hash, int64_t& offset, const Progress& progress,
                          const Artifact& a) const {
  http::Request req{.url = a.url, .limit = SIZE_MAX};
  if (offset > 0) {
    req.headers = {{"Range", fmt::format("bytes={}-", offset)},
                   {"If-Range", "\"" + a.sha256 + "\""}};
  }
  http::Client client = config_.http_client;
  client.timeout = {};  // a download may take long; the context still ends it
  client.user_agent = config_.user_agent;

  // The answer's status decides, before its first byte is kept, whether the file goes on or
  // starts over. One byte more than the rest is read, so an oversized file shows in the size.
  const base::Error enough = base::Error::New("enough");
  bool begun = false;
  int64_t left = 0;
  auto begin = [&](long status) -> base::Error {
    begun = true;
    if (status == 200) {
      OMBRIX_RETURN_IF_ERROR(StartOver(fd, part, hash, offset));
    } else if (status != 206 || offset == 0) {
      return AsError(FeedError{status, "", ""});
    }
    if (::lseek(fd, offset, SEEK_SET) < 0) return Sys("seek", part);
    left = a.size_bytes - offset + 1;
    return {};
  };
  req.sink = [&](long status, std::string_view piece) -> base::Error {
    if (!begun) {
      OMBRIX_RETURN_IF_ERROR(begin(status));
    }
    bool cut = int64_t(piece.size()) >= left;
    if (cut) piece = piece.substr(0, size_t(left));
    OMBRIX_RETURN_IF_ERROR(WriteAll(fd, piece, part));
    hash.Add(piece);
    offset += int64_t(piece.size());
    left -= int64_t(piece.size());
    if (progress) progress(offset, a.size_bytes);
    return cut ? enough : base::Error();
  };

  auto res = client.Do(ctx, req);
  if (!res.ok()) {
    if (res.error().Is(enough)) return {};
    if (res.error().As<http::TransportFailure>() != nullptr) {
      return base::Error::Wrap("apps: download", res.error());
    }
    return res.error();
  }
  if (!begun) return begin(res->status);  // an answer without a body
  return {};
}

}  // namespace ombrix::apps
