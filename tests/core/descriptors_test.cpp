// The engine close to its descriptor limit: what would reach into the reserve is refused at
// once with a readable reason, and once descriptors are free again serving goes on.
#include "core/descriptors.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "core/core.h"
#include "core/kernel_copy.h"
#include "core/outbound.h"
#include "peers.h"

namespace ombrix::core {
namespace {

// Lowers the soft limit on descriptors so that the next one made lands in the engine's
// reserve, with room left below the limit so that nothing actually fails to open; puts the
// limit back when it goes.
class NearTheLimit {
 public:
  NearTheLimit() {
    ::getrlimit(RLIMIT_NOFILE, &saved_);
    int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(next);
    rlimit low = saved_;
    low.rlim_cur = rlim_t(next) + kDescriptorReserve / 2;
    ok_ = next >= 0 && low.rlim_cur <= saved_.rlim_cur && ::setrlimit(RLIMIT_NOFILE, &low) == 0;
  }
  ~NearTheLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  bool ok() const { return ok_; }

 private:
  rlimit saved_{};
  bool ok_ = false;
};

class Descriptors : public ::testing::Test {
 protected:
  void SetUp() override {
    auto in = Instance::Start(R"({"log":{"loglevel":"none"},
        "inbounds":[{"tag":"local","protocol":"mixed","listen":"127.0.0.1","port":0}],
        "outbounds":[{"tag":"direct","protocol":"freedom"}]})");
    ASSERT_TRUE(in.ok()) << in.error().text();
    instance_ = std::move(*in);
    port_ = *instance_->InboundPort("local");
  }
  void TearDown() override {
    if (instance_) {
      EXPECT_TRUE(instance_->Close().ok());
    }
  }

  // A GET through the inbound, as the proof that it serves.
  void ExpectServes() {
    auto reply = testing::SocksGet(port_, "127.0.0.1", origin_.port(), "/generate_204");
    EXPECT_TRUE(reply.ok) << reply.error;
    EXPECT_EQ(reply.status, 204);
  }

  testing::OriginServer origin_;
  std::unique_ptr<Instance> instance_;
  uint16_t port_ = 0;
};

TEST_F(Descriptors, ListenerRefusesAtOnceThenServesAgain) {
  {
    NearTheLimit near;
    ASSERT_TRUE(near.ok());
    int fd = testing::ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    timeval tv{5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    const char greeting[] = {5, 1, 0};
    ::send(fd, greeting, sizeof greeting, MSG_NOSIGNAL);
    char reply[2];
    ssize_t n = ::recv(fd, reply, sizeof reply, 0);
    int err = n < 0 ? errno : 0;
    ::close(fd);
    EXPECT_EQ(n, -1);
    EXPECT_EQ(err, ECONNRESET) << std::strerror(err) << " (a time-out means it was left waiting)";
  }
  ExpectServes();
}

Task<void> DialInto(Outbound& out, Target target, std::optional<base::Result<Upstream>>& got) {
  auto r = co_await out.Dial(std::move(target));
  got.emplace(std::move(r));
}

TEST_F(Descriptors, DialFailsWithAReadableError) {
  OutboundConfig config;
  config.tag = "direct";
  auto out = MakeOutbound(config, {});
  std::optional<base::Result<Upstream>> got;
  {
    NearTheLimit near;
    ASSERT_TRUE(near.ok());
    asio::io_context io;
    asio::co_spawn(io, DialInto(*out, Target{"127.0.0.1", origin_.port()}, got), asio::detached);
    io.run();
  }
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->ok());
  std::string where = "dial 127.0.0.1:" + std::to_string(origin_.port()) + ": ";
  EXPECT_EQ(got->error().text(), where + std::strerror(EMFILE));
  ExpectServes();
}

TEST(KernelCopyNearTheLimit, GivesWayToTheCopyThroughMemory) {
  {
    NearTheLimit near;
    ASSERT_TRUE(near.ok());
    EXPECT_EQ(KernelCopy::Make(), nullptr);
  }
  EXPECT_NE(KernelCopy::Make(), nullptr);
}

// With no descriptor to spare, the event loops cannot even be made; starting is refused with the
// reason and the process lives on. Run in a child process, whose limit nothing else shares.
TEST(StartOutOfDescriptors, IsRefusedWithTheReason) {
#ifdef __SANITIZE_ADDRESS__  // the sanitizer build has both
  GTEST_SKIP() << "the sanitizers' own checks need descriptors, and report faults without them";
#endif
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int next = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    ::close(next);
    rlimit none{rlim_t(next), rlim_t(next)};
    if (next < 0 || ::setrlimit(RLIMIT_NOFILE, &none) != 0) ::_exit(3);
    auto in = Instance::Start(R"({"log":{"loglevel":"none"},
        "inbounds":[{"protocol":"mixed","listen":"127.0.0.1","port":0}],
        "outbounds":[{"protocol":"freedom"}]})");
    if (in.ok()) ::_exit(1);
    ::_exit(in.error().text().find(std::strerror(EMFILE)) != std::string::npos ? 0 : 2);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: started anyway; 2: another reason; 3: no limit set";
}

}  // namespace
}  // namespace ombrix::core
