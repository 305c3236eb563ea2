/*
 * Checks how the daemon's record is saved, loaded and sealed, working on real files in a temporary
 * folder. The tests go through Store for the JSON file and through Sealer for the session text
 * inside the record, making a new Store for most steps so that the result has to come from the
 * disk. Bad input is planted as raw text, past Save. The last tests cover where the state folder
 * is and which modes it gets.
 */
#include "daemon/state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "base/file.h"
#include "temp_dir.h"

namespace ombrix::daemon {
namespace {

namespace fs = std::filesystem;

class StateTest : public ::testing::Test {
 protected:
  void TearDown() override { fs::remove_all(dir_); }
  fs::path file() const { return dir_ / "state" / "state.json"; }
  // Plants text as it is, so a test can give Load something that Save would never produce. The
  // folder is made here because no Store has run yet.
  void Write(const std::string& text) {
    fs::create_directories(file().parent_path());
    ASSERT_TRUE(base::WriteFileAtomic(file(), text, 0600).ok());
  }
  testing::TempDir tmp_{"ombrix-state"};
  // Refers into tmp_, so it has to stay declared after it.
  const fs::path& dir_ = tmp_.path();
};

TEST_F(StateTest, MissingFileGivesFreshRecordWithInstallID) {
  auto p = Store(file()).Load();
  ASSERT_TRUE(p.ok()) << p.error();
  // Five characters of "desk-" and 32 made at random, 37 in all. This is an ASSERT because the
  // checks below search from position 5, past the prefix.
  ASSERT_EQ(p->install_id.size(), 5u + 32u);
  EXPECT_EQ(p->install_id.rfind("desk-", 0), 0u);
  EXPECT_EQ(p->install_id.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", 5),
            std::string::npos);
  EXPECT_FALSE(p->auto_connect);
  EXPECT_FALSE(p->was_connected);
  EXPECT_NE(Store(file()).Load()->install_id, p->install_id);  // random each time until saved
}

TEST_F(StateTest, SaveWritesKeysInOrderIndentedWithoutTrailingNewline) {
  Persisted p;
  p.install_id = "desk-x";
  p.device_id = "dev-1";
  p.session = "aesgcm:AAAA";
  p.selected = "🇳🇱 Amsterdam";
  p.auto_connect = true;
  p.routing = {{{"domain", {"example.com"}, "direct"}}, true, "block"};
  // "z" stands before "a" on purpose: the servers are kept as JSON text, and the expected output
  // shows that their keys are not sorted on the way to the file.
  p.servers = R"([{"name":"b","outbound":{"z":1,"a":2}}])";
  ASSERT_TRUE(Store(file()).Save(p).ok());
  EXPECT_EQ(*base::ReadFile(file()),
            "{\n"
            "  \"install_id\": \"desk-x\",\n"
            "  \"device_id\": \"dev-1\",\n"
            "  \"session\": \"aesgcm:AAAA\",\n"
            "  \"selected\": \"🇳🇱 Amsterdam\",\n"
            "  \"auto_connect\": true,\n"
            "  \"was_connected\": false,\n"
            "  \"routing\": {\n"
            "    \"rules\": [\n"
            "      {\n"
            "        \"kind\": \"domain\",\n"
            "        \"values\": [\n"
            "          \"example.com\"\n"
            "        ],\n"
            "        \"action\": \"direct\"\n"
            "      }\n"
            "    ],\n"
            "    \"ru\": true,\n"
            "    \"default\": \"block\"\n"
            "  },\n"
            "  \"servers\": [\n"
            "    {\n"
            "      \"name\": \"b\",\n"
            "      \"outbound\": {\n"
            "        \"z\": 1,\n"
            "        \"a\": 2\n"
            "      }\n"
            "    }\n"
            "  ]\n"
            "}");
  // The record holds the session, so the file must be readable by its owner alone. The mask drops
  // the file type bits from st_mode.
  struct stat st {};
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto back = Store(file()).Load();
  ASSERT_TRUE(back.ok()) << back.error();
  // The file is indented, but the servers come back as the same compact text that was saved.
  // Without that, a loaded record would differ from the one in memory although nothing had
  // changed.
  EXPECT_EQ(*back, (Persisted{p.install_id, p.device_id, p.session, p.selected, true, false,
                              p.routing, R"([{"name":"b","outbound":{"z":1,"a":2}}])"}));
}

TEST_F(StateTest, UnknownKeysAreDroppedAndMissingInstallIDIsMade) {
  // There is no install_id here, and the routing lacks "ru" and "default". Missing keys are
  // accepted, unlike keys of the wrong type, which the next test covers.
  Write(R"({"auto_connect":true,"future_key":{"x":1},"routing":{"rules":[]}})");
  auto p = Store(file()).Load();
  ASSERT_TRUE(p.ok()) << p.error();
  EXPECT_TRUE(p->auto_connect);
  EXPECT_EQ(p->install_id.size(), 37u);
  ASSERT_TRUE(Store(file()).Save(*p).ok());
  EXPECT_EQ(base::ReadFile(file())->find("future_key"), std::string::npos);
}

TEST_F(StateTest, UnreadableFilesAreFailuresAndStayUntouched) {
  // Saved servers nested far deeper than any real list: reading them must not recurse that deep.
  const std::string deep = R"({"install_id":"desk-a","servers":)" + std::string(100000, '[') +
                           std::string(100000, ']') + "}";
  // Broken syntax, an empty file, a wrong value type, a top level that is no object, rules that
  // are no list, and extreme nesting. An empty file counts as a failure, while a missing one gives
  // a fresh record.
  for (std::string bad :
       {std::string("{not json"), std::string(), std::string(R"({"auto_connect":"yes"})"),
        std::string(R"([1,2])"), std::string(R"({"routing":{"rules":"x"}})"), deep}) {
    Write(bad);
    auto p = Store(file()).Load();
    EXPECT_FALSE(p.ok()) << bad;
    // A failed Load must not put a fresh record in the file's place, or the install id and session
    // still in it would be lost.
    EXPECT_EQ(*base::ReadFile(file()), bad);
  }
}

TEST_F(StateTest, FailedSaveLeavesOldFileAndNoTemporary) {
  Persisted p;
  p.install_id = "desk-old";
  // The same Store serves both saves, so the failure comes from the folder put in the file's place
  // between them.
  Store store(file());
  ASSERT_TRUE(store.Save(p).ok());
  std::string before = *base::ReadFile(file());
  // A folder that replaced state.json cannot be renamed over.
  fs::path moved = dir_ / "kept.json";
  fs::rename(file(), moved);
  fs::create_directories(file() / "blocker");
  p.install_id = "desk-new";
  EXPECT_FALSE(store.Save(p).ok());
  for (const auto& e : fs::directory_iterator(file().parent_path())) {
    // Temporaries are recognised by the prefix ".state-": rfind from position 0 matches at the
    // start of the name alone. One left behind would hold a copy of the record.
    EXPECT_EQ(e.path().filename().string().rfind(".state-", 0), std::string::npos) << e.path();
  }
  EXPECT_EQ(*base::ReadFile(moved), before);
}

TEST_F(StateTest, SessionSealingAndItsFailures) {
  Sealer sealer(dir_ / "seal.key");
  // Its folder does not exist yet; sealing for the first time has to create both the folder and
  // the key.
  Sealer other(dir_ / "other" / "seal.key");
  auth::Tokens t{"access", "refresh", *base::Time::Parse("2026-12-22T10:00:00Z"), "a@b.c", "sub"};
  Persisted p;
  ASSERT_TRUE(p.SetSession(sealer, t).ok());
  EXPECT_EQ(p.session.rfind("aesgcm:", 0), 0u);
  EXPECT_EQ(p.session.find("access"), std::string::npos);
  ASSERT_TRUE(p.Session(sealer).has_value());
  EXPECT_EQ(*p.Session(sealer), t);
  struct stat st {};
  ASSERT_EQ(::stat((dir_ / "seal.key").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Without this, opening with the other sealer would fail for lack of a key rather than because
  // the key is the wrong one.
  ASSERT_TRUE(other.Seal("x").ok());  // makes the other key
  EXPECT_FALSE(p.Session(other).has_value());
  // Empty, shorter than the prefix, not base64, a different prefix before the same sealed text
  // (substr(7) drops "aesgcm:"), and a changed tail. The last two look well formed, so a check of
  // the format alone would not catch both.
  for (std::string damaged : {std::string(""), std::string("aes"), std::string("aesgcm:!!!"),
                              std::string("dpapi:") + p.session.substr(7),
                              p.session.substr(0, p.session.size() - 4) + "AAA="}) {
    Persisted q = p;
    q.session = damaged;
    EXPECT_FALSE(q.Session(sealer).has_value()) << damaged;
  }
  // No tokens means signed out: the field is emptied, not filled with a sealed "nothing".
  ASSERT_TRUE(p.SetSession(sealer, std::nullopt).ok());
  EXPECT_TRUE(p.session.empty());
}

TEST_F(StateTest, StateDirFromEnvironment) {
  ::setenv(kStateEnv, "/tmp/somewhere", 1);
  EXPECT_EQ(StateDir(), "/tmp/somewhere");
  ::setenv(kStateEnv, "", 1);
  // A variable that is set but empty counts as unset. Taken literally, it would give an empty
  // path.
  EXPECT_EQ(StateDir(), "/var/lib/ombrix/connect");
  ::unsetenv(kStateEnv);
  EXPECT_EQ(StateDir(), "/var/lib/ombrix/connect");
}

TEST_F(StateTest, LockDownCreatesBothFoldersWithTheirModes) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to change owners";
  fs::path state = dir_ / "Ombrix" / "Connect";
  ASSERT_TRUE(ProtectStateDir(state).ok());
  // Both levels are new here, so the parent is checked as well as the folder that was asked for.
  for (const fs::path& f : {state.parent_path(), state}) {
    struct stat st {};
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0755u) << f;
    EXPECT_EQ(st.st_uid, 0u);
  }
}

}  // namespace
}  // namespace ombrix::daemon
