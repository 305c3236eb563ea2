// What the daemon keeps in memory when writing state.json fails, and what it says when the
// saved session cannot be opened.
#include <gtest/gtest.h>

#include <filesystem>

#include "base/crypto.h"
#include "base/file.h"
#include "world.h"

namespace ombrix::daemon {
namespace {

namespace fs = std::filesystem;
using base::Json;

// A World whose saved record can be made unwritable and writable again, to compare what the daemon
// holds in memory with what reaches the disk.
class Persist : public World {
 protected:
  fs::path StatePath() const { return tmp_.path() / "state" / "state.json"; }
  // A folder in state.json's place: the rename of every later write fails, as on a full disk.
  void BlockWrites() {
    // The saved file has to go first, since no folder can be created where a regular file stands.
    fs::remove(StatePath());
    fs::create_directories(StatePath() / "blocker");
  }
  // The folder has a child, so a plain remove would refuse it. Afterwards no state.json is left,
  // and the next write that succeeds has to create it from the daemon's memory.
  void UnblockWrites() { fs::remove_all(StatePath()); }
};

TEST_F(Persist, AFailedSettingsWriteLeavesTheSettingsAsTheyWere) {
  Start();
  ASSERT_EQ(Call("PUT", "/v1/settings", R"({"selected":"Амстердам"})").status, 204);
  Json before = Status();

  BlockWrites();
  auto res = Call("PUT", "/v1/settings",
                  R"({"selected":"Хельсинки","auto_connect":true,
                      "routing":{"rules":[],"ru":true,"default":"direct"}})");
  EXPECT_EQ(res.status, 500) << res.body;
  Json after = Status();
  EXPECT_EQ(after["selected"], "Амстердам");
  EXPECT_EQ(after["auto_connect"], before["auto_connect"]);
  EXPECT_EQ(after["routing"], before["routing"]);
  EXPECT_EQ(after["version"], before["version"]) << "nothing changed, so nothing to announce";
  EXPECT_NE(Log().find("level=ERROR msg=\"save state\" err="), std::string::npos) << Log();

  // The refused change must not ride along with the next write that succeeds.
  UnblockWrites();
  // The empty object asks for no change, yet the daemon still writes its record. BlockWrites
  // deleted the earlier file, so what is read next can only come from this write.
  ASSERT_EQ(Call("PUT", "/v1/settings", "{}").status, 204);
  auto saved = base::ParseJson(StateFile());
  ASSERT_TRUE(saved.ok()) << StateFile();
  EXPECT_EQ((*saved)["selected"], "Амстердам");
  EXPECT_EQ((*saved)["auto_connect"], false);
  EXPECT_EQ((*saved)["routing"]["ru"], before["routing"]["ru"]);
}

TEST_F(Persist, AnUnreadableSessionSignsOutAndTheLogSaysWhyWithoutTheSession) {
  // Sealed by the "not a token set" case with the right key: opening works there and the failure
  // comes from reading the contents, the point where plain text could slip into the log.
  const std::string secret = "plain-secret-7f3a";
  fs::path key = tmp_.path() / "seal.key";
  struct Case {
    std::string name;
    // Gets the sealed text and returns what replaces it. A case may instead spoil the key on disk
    // and return the text unchanged.
    std::function<std::string(const std::string& sealed)> damage;  // the new session text
  } cases[] = {
      {"another machine's key",
       [&](const std::string& sealed) {
         EXPECT_TRUE(base::WriteFileAtomic(key, base::RandomBytes(32), 0600).ok());
         return sealed;
       }},
      {"not a token set", [&](const std::string&) { return *Sealer(key).Seal(secret); }},
      {"not base64", [](const std::string&) { return std::string("aesgcm:!!!!"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The key lies beside the state folder, not in it, so both are removed; otherwise the wrong
    // key of the first case would carry over into the next.
    fs::remove_all(tmp_.path() / "state");
    fs::remove(key);
    Start();
    SignIn();
    ASSERT_EQ(Status()["signed_in"], true);
    // Stopped before the file is edited, so that a running daemon cannot write its own record over
    // the damaged one.
    Stop();
    auto p = Store(StatePath()).Load();
    ASSERT_TRUE(p.ok());
    ASSERT_FALSE(p->session.empty());
    p->session = c.damage(p->session);
    ASSERT_TRUE(Store(StatePath()).Save(*p).ok());
    // The kept log runs on across restarts. This offset cuts off the first run, leaving what the
    // second start says.
    size_t logged = Log().size();

    Start();
    EXPECT_EQ(Status()["signed_in"], false);
    std::string log = Log().substr(logged);
    EXPECT_NE(log.find("level=WARN msg=\"the saved session cannot be opened; signed out\" err="),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
    // Skips the 7 characters of "aesgcm:" and looks for up to 16 of the sealed text; for
    // "aesgcm:!!!!" that is just "!!!!".
    EXPECT_EQ(log.find(p->session.substr(7, 16)), std::string::npos) << log;
    Stop();
  }
}

}  // namespace
}  // namespace ombrix::daemon
