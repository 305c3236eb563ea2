// The parent's side of the child protocol, against a scripted child.
#include "engine/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/json_full.h"
#include "engine/spawn.h"
#include "process_peer.h"

namespace ombrix::engine {

namespace {

using namespace std::chrono_literals;
using base::Json;

// The text is indented over several lines while the child reads its configuration as one line, so
// each start also exercises the joining done on the parent's side.
std::string script(Json fake) { return Json{{"fake", std::move(fake)}}.dump(2); }

// Only a name is made here, from the process id and a clock reading so that two files in one run
// differ. The scripted child creates the file, and the destructor removes it.
struct TempFile {
  std::string path = (std::filesystem::temp_directory_path() /
                      ("engine-test-" + std::to_string(getpid()) + "-" +
                       std::to_string(std::chrono::steady_clock::now().time_since_epoch().count())))
                         .string();
  ~TempFile() { std::filesystem::remove(path); }
  // Gives 0 when the file is missing or holds no number, which the callers can tell from a real
  // process id.
  pid_t Pid() const {
    pid_t pid = 0;
    std::ifstream(path) >> pid;
    return pid;
  }
};

// Polls every 10 ms and checks once more after the deadline, so a condition that comes true during
// the last sleep still counts.
bool eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

// The scripted child with short time limits.
struct FakeProcess : Process {
  // The short request limit keeps the test with a hanging child quick, while starting a process is
  // given more time.
  FakeProcess() : Process(FAKE_CHILD) {
    request_timeout = 500ms;
    start_timeout = 5s;
  }
};

// The results are gathered first and checked only after the capture has ended, because a failing
// ASSERT returns at once and would leave standard error captured.
TEST(Process, NoiseBeforeRepliesGoesToStandardError) {
  Process p(FAKE_CHILD);
  testing::internal::CaptureStderr();
  base::Error err = p.Start(script({{"noise", true}, {"counters", {{"a", 5}, {"b", 7}}}}));
  int64_t sum = p.Sum({"a", "b", "missing"});
  std::string stderr_text = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(err.ok()) << err.text();
  // 5 + 7, and the unknown name adds 0.
  EXPECT_EQ(sum, 12);
  EXPECT_NE(stderr_text.find("core: start begins\n"), std::string::npos);
  EXPECT_NE(stderr_text.find("core: sum begins\n"), std::string::npos);
  // The line of 70000 characters has to come through whole. "\036OBX" lacks the space after "OB"
  // that marks a reply, so it is passed on as noise too.
  EXPECT_NE(stderr_text.find("\n" + std::string(70000, 'x') + "\n"), std::string::npos);
  EXPECT_NE(stderr_text.find("\036OBX not a reply either\n"), std::string::npos);
  EXPECT_TRUE(p.Alive());
}

TEST(Process, SumAndObservation) {
  FakeProcess p;
  ASSERT_TRUE(p.Start(script({{"counters", {{"up", int64_t(1) << 40}}},
                              {"health", R"([{"tag":"p0","alive":true,"delay":88},
                                             {"tag":"p1","error":"dial: refused"}])"_json}}))
                  .ok());
  // A name given twice is counted twice: 2^40 + 2^40 = 2^41, which also shows that the value is
  // not cut to 32 bits on its way through the text protocol.
  EXPECT_EQ(p.Sum({"up", "up"}), int64_t(2) << 40);
  EXPECT_EQ(p.Sum({"nothing", "here"}), 0);
  // Sum also returns 0 when a request fails, so the raw reply is needed to show that the child
  // really answered "0".
  EXPECT_EQ(ProcessTestPeer::Request(p, "sum nothing,here").value(), "0");
  // No names: "sum " is trimmed to "sum" by the child, which does not know it.
  EXPECT_EQ(p.Sum({}), 0);
  EXPECT_EQ(ProcessTestPeer::Request(p, "sum ").value(), "err unknown command");
  EXPECT_EQ(ProcessTestPeer::Request(p, "status").value(), "err unknown command");
  // Members left out of a record take their defaults: "p0" has no error text, and "p1" is not
  // alive with a delay of 0.
  EXPECT_EQ(p.Observation(),
            (std::vector<Health>{{"p0", true, 88, ""}, {"p1", false, 0, "dial: refused"}}));
  EXPECT_TRUE(p.Alive());
}

TEST(Process, RepliesMayEndInCarriageReturns) {
  // The child takes its environment when it is spawned, so the variable must be set before Start.
  // It is removed again before the first ASSERT, which could otherwise return and leave it set for
  // later tests.
  setenv("FAKE_CHILD_CRLF", "1", 1);
  FakeProcess p;
  base::Error err = p.Start(script({{"noise", true}, {"counters", {{"a", 41}}}}));
  int64_t sum = p.Sum({"a"});
  auto unknown = ProcessTestPeer::Request(p, "what");
  unsetenv("FAKE_CHILD_CRLF");
  ASSERT_TRUE(err.ok()) << err.text();
  EXPECT_EQ(sum, 41);
  EXPECT_EQ(unknown.value(), "err unknown command");

  FakeProcess refused;
  setenv("FAKE_CHILD_CRLF", "1", 1);
  err = refused.Start(script({{"fail", "no"}}));
  unsetenv("FAKE_CHILD_CRLF");
  // The carriage return belongs to the line end and must not stay on the error text.
  EXPECT_EQ(err.text(), "no");
}

TEST(Process, MultiLineRefusalArrivesAsOneLine) {
  FakeProcess p;
  base::Error err = p.Start(script({{"noise", true}, {"fail", "outbound p0:\nbad\r\nsettings"}}));
  // Each "\n" becomes a space and nothing else changes, so "bad\r\nsettings" arrives as "bad\r
  // settings" with the carriage return kept.
  EXPECT_EQ(err.text(), "outbound p0: bad\r settings");
  EXPECT_FALSE(p.Alive());
  EXPECT_TRUE(ProcessTestPeer::Request(p, "obs").error().Is(ErrNotRunning));
}

TEST(Process, ChildThatExitsBeforeAnswering) {
  FakeProcess p;
  base::Error err = p.Start(script({{"exit", "start"}}));
  // The scripted child leaves with _exit before any reply is written, so the parent sees the end
  // of its output.
  EXPECT_EQ(err.text(), "core exited: EOF");
  EXPECT_FALSE(p.Alive());

  // The same Process can be started again after a failed start. This script answers the start and
  // exits only when asked for observations.
  ASSERT_TRUE(p.Start(script({{"exit", "obs"}})).ok());
  auto reply = ProcessTestPeer::Request(p, "obs");
  EXPECT_EQ(reply.error().text(), "core exited: EOF");
  // The end of the output can be noticed before the exit itself, hence the polling.
  EXPECT_TRUE(eventually([&] { return !p.Alive(); }));
  EXPECT_TRUE(p.Observation().empty());
}

TEST(Process, KilledChild) {
  FakeProcess p;
  TempFile pidfile;
  ASSERT_TRUE(p.Start(script({{"pidfile", pidfile.path}, {"counters", {{"a", 1}}}})).ok());
  ASSERT_EQ(p.Sum({"a"}), 1);
  // The child writes and closes this file before it answers the start, so the id is complete once
  // Start has returned.
  pid_t pid = pidfile.Pid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(kill(pid, SIGKILL), 0);
  EXPECT_TRUE(eventually([&] { return !p.Alive(); }));
  auto reply = ProcessTestPeer::Request(p, "sum a");
  ASSERT_FALSE(reply.ok());
  // Either the write already fails or the reader finds the output closed.
  const std::string& text = reply.error().text();
  // rfind with position 0 matches only at the beginning, so this tests for either prefix.
  EXPECT_TRUE(text.rfind("core exited: ", 0) == 0 || text.rfind("core: ", 0) == 0) << text;
  EXPECT_EQ(p.Sum({"a"}), 0);
  // Stopping a child that is already dead is not an error.
  EXPECT_TRUE(p.Stop().ok());
  EXPECT_FALSE(p.Alive());
}

TEST(Process, HungChildIsKilled) {
  FakeProcess p;
  ASSERT_TRUE(p.Start(script({{"hang", "obs"}, {"counters", {{"a", 3}}}})).ok());
  auto reply = ProcessTestPeer::Request(p, "obs");
  // The child sleeps inside "obs", so the 500 ms limit runs out. It is then killed, not kept:
  // replies carry no number, and a late one could pass for the answer to the next request.
  EXPECT_TRUE(reply.error().Is(ErrNoAnswer)) << reply.error().text();
  EXPECT_EQ(reply.error().text(), "core does not answer");
  EXPECT_TRUE(eventually([&] { return !p.Alive(); }));

  // A new start replaces the dead child.
  ASSERT_TRUE(p.Start(script({{"counters", {{"a", 3}}}})).ok());
  EXPECT_TRUE(p.Alive());
  EXPECT_EQ(p.Sum({"a"}), 3);
}

TEST(Process, StartReplacesTheRunningChild) {
  FakeProcess p;
  TempFile first;
  ASSERT_TRUE(p.Start(script({{"pidfile", first.path}})).ok());
  pid_t old = first.Pid();
  ASSERT_TRUE(p.Start(script({{"counters", {{"b", 2}}}})).ok());
  EXPECT_EQ(p.Sum({"b"}), 2);
  // Signal 0 only asks whether the process exists. A zombie still exists, so this passes only once
  // the first child has ended and has been waited for.
  EXPECT_TRUE(eventually([&] { return kill(old, 0) != 0; })) << "the first child still runs";
}

TEST(Process, FailuresBeforeAnyChild) {
  FakeProcess p;
  EXPECT_EQ(p.Sum({"a"}), 0);
  EXPECT_TRUE(p.Observation().empty());
  EXPECT_FALSE(p.Alive());
  EXPECT_TRUE(p.Stop().ok());
  EXPECT_TRUE(ProcessTestPeer::Request(p, "obs").error().Is(ErrNotRunning));

  base::Error not_json = p.Start("{\"log\": ");
  EXPECT_FALSE(not_json.ok());
  EXPECT_FALSE(p.Alive());

  Process missing("/nonexistent/ombrixd");
  base::Error err = missing.Start("{}");
  EXPECT_FALSE(err.ok());
  // The error names the program that could not be run.
  EXPECT_NE(err.text().find("/nonexistent/ombrixd"), std::string::npos) << err.text();
  EXPECT_FALSE(missing.Alive());
}

TEST(ChildProtocol, ClosingInputStopsTheChildWithStatusZero) {
  auto child = ChildProcess::Start(FAKE_CHILD, {"core"});
  ASSERT_TRUE(child.ok()) << child.error().text();
  // A document without "fake" gives an empty script, so the child simply answers "ok".
  ASSERT_TRUE((*child)->Write("{}\n").ok());
  char buf[64];
  auto n = (*child)->Read(buf, sizeof buf);
  ASSERT_TRUE(n.ok());
  EXPECT_EQ(std::string(buf, *n), "\036OB ok\n");
  (*child)->CloseInput();
  EXPECT_EQ((*child)->Wait(), 0);
}

// The child sees this process's environment with the given variables replaced or added, and
// this process's own environment stays as it was.
TEST(ChildProtocol, TheChildGetsTheGivenVariables) {
  ::setenv("OMBRIX_SPAWN_KEPT", "kept", 1);
  ::setenv("OMBRIX_SPAWN_REPLACED", "old", 1);
  // The extra variables are "NAME=value" strings split at the first "=", so
  // "OMBRIX_SPAWN_ADDED=a=b" gives the value "a=b".
  auto child =
      ChildProcess::Start("/bin/sh",
                          {"-c",
                           "printf '%s %s %s' \"$OMBRIX_SPAWN_KEPT\" \"$OMBRIX_SPAWN_REPLACED\" "
                           "\"$OMBRIX_SPAWN_ADDED\""},
                          {"OMBRIX_SPAWN_REPLACED=new", "OMBRIX_SPAWN_ADDED=a=b"});
  ASSERT_TRUE(child.ok()) << child.error().text();
  std::string out;
  char buf[64];
  // The output has no line end and may arrive in pieces, so it is read until a length of 0 reports
  // that the child closed it.
  for (;;) {
    auto n = (*child)->Read(buf, sizeof buf);
    ASSERT_TRUE(n.ok());
    if (*n == 0) break;
    out.append(buf, *n);
  }
  EXPECT_EQ((*child)->Wait(), 0);
  EXPECT_EQ(out, "kept new a=b");
  EXPECT_STREQ(std::getenv("OMBRIX_SPAWN_REPLACED"), "old");
  EXPECT_EQ(std::getenv("OMBRIX_SPAWN_ADDED"), nullptr);
  ::unsetenv("OMBRIX_SPAWN_KEPT");
  ::unsetenv("OMBRIX_SPAWN_REPLACED");
}

}  // namespace
}  // namespace ombrix::engine
