// The status record's assembly from the daemon's figures: the active server and what is shown
// only while connected.
#include <gtest/gtest.h>

#include "daemon/daemon.h"
#include "fakes.h"
#include "temp_dir.h"
#include "world.h"

namespace ombrix::daemon {

namespace {

class StatusTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Options o;
    o.StateDir = tmp_.path() / "state";
    o.Core = std::make_shared<fakes::Core>();
    o.Net = std::make_shared<fakes::Net>();
    o.GeositeSource = "none";
    o.Log = std::make_shared<base::Logger>(base::Level::Error, [](std::string_view) {});
    auto d = Daemon::New(o);
    ASSERT_TRUE(d.ok()) << d.error();
    d_ = *d;
  }
  testing::TempDir tmp_{"ombrix-status"};
  std::shared_ptr<Daemon> d_;
};

TEST_F(StatusTest, ActiveServerWhileConnected) {
  using H = engine::Health;
  struct Case {
    std::string name;
    std::vector<H> health;
    std::string selected;
    std::string active;
  } cases[] = {
      {"fastest alive wins",
       {{"p0", true, 90, ""}, {"p1", true, 40, ""}, {"p2", false, 5, "x"}},
       "",
       "b"},
      {"equal delays: the earlier one", {{"p0", true, 40, ""}, {"p1", true, 40, ""}}, "", "a"},
      {"nothing alive: the first", {{"p0", false, 0, "timeout"}}, "", "a"},
      {"no health yet: the first", {}, "", "a"},
      {"selected by exact name", {{"p1", true, 10, ""}}, "c", "c"},
      {"stale selection: automatic", {{"p1", true, 10, ""}}, "gone", "b"},
  };
  for (const auto& c : cases) {
    DaemonTestPeer::Set(*d_, "connected", {"a", "b", "c"}, c.health, c.selected);
    ipc::Status s = d_->Status();
    EXPECT_EQ(s.Active, c.active) << c.name;
    EXPECT_FALSE(s.ConnectedAt.IsZero()) << c.name;
    EXPECT_EQ(s.Up, 10) << c.name;
    EXPECT_EQ(s.Down, 20) << c.name;
  }
}

TEST_F(StatusTest, DisconnectedShowsHealthButNoConnection) {
  DaemonTestPeer::Set(*d_, "disconnected", {"a", "b"}, {{"p1", false, 0, "refused"}}, "");
  ipc::Status s = d_->Status();
  EXPECT_EQ(s.Active, "");
  EXPECT_TRUE(s.ConnectedAt.IsZero());
  EXPECT_EQ(s.Up, 0);
  EXPECT_EQ(s.Down, 0);
  ASSERT_EQ(s.Servers.size(), 2u);
  EXPECT_FALSE(s.Servers[0].Alive.has_value());  // never measured
  EXPECT_EQ(s.Servers[1].Alive, std::optional<bool>(false));
  EXPECT_EQ(s.Servers[1].Error, "refused");
}

}  // namespace
}  // namespace ombrix::daemon
