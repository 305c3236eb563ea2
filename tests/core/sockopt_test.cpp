// Socket options on outgoing connections (needs root: SO_MARK wants CAP_NET_ADMIN).
#include <gtest/gtest.h>
#include <unistd.h>

#include "core/core.h"
#include "peers.h"

namespace ombrix::core {
namespace {

using namespace std::chrono_literals;

std::string Document(const std::string& sockopt) {
  return R"({"outbounds":[{"tag":"direct","protocol":"freedom","streamSettings":{"sockopt":)" +
         sockopt + "}}]}";
}

TEST(SockOpt, BindsOutgoingSocketsToTheInterfaceAndMark) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for SO_MARK and SO_BINDTODEVICE";
  testing::OriginServer origin;
  // Bound to the loopback device with a mark, loopback destinations are still reachable.
  auto in = Instance::Start(Document(R"({"interface":"lo","mark":7})"));
  ASSERT_TRUE(in.ok()) << in.error().text();
  auto conn = (*in)->Dial(base::Context::Background(), "127.0.0.1", origin.port(), 3s);
  ASSERT_TRUE(conn.ok()) << conn.error().text();
  auto r = testing::GetOver(conn->release(), "127.0.0.1", origin.port(), "/generate_204");
  EXPECT_EQ(r.status, 204) << r.error;
  // A device that does not exist makes every dial fail, with the reason.
  auto missing = Instance::Start(Document(R"({"interface":"nosuchdev0"})"));
  ASSERT_TRUE(missing.ok());
  auto failed = (*missing)->Dial(base::Context::Background(), "127.0.0.1", origin.port(), 3s);
  ASSERT_FALSE(failed.ok());
  EXPECT_TRUE(failed.error().text().starts_with("bind to interface nosuchdev0: "))
      << failed.error().text();
}

}  // namespace
}  // namespace ombrix::core
