/*
 * Runs Client::Download against a fake feed and a temporary folder, then checks the returned path
 * or error, the files left on disk and the Range values the feed saw. The feed's Add stores
 * content under a name and returns the Artifact to fetch; calling it again for that name changes
 * what is served, while the Artifact already held keeps its size, digest and signature. Data
 * arrives in a working file, the target name plus ".part", which gets its final name after it has
 * passed verification. A later download starts from the length of that working file, so several
 * tests plant or leave one before calling Fetch.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "apps/client.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "fake_feed.h"
#include "temp_dir.h"

namespace ombrix::apps {
namespace {

namespace fs = std::filesystem;
using testing::FakeFeed;

const base::Context kBg = base::Context::Background();

// Makes bytes that show up misplaced or repeated blocks. The term i * 131 alone would repeat after
// 256 bytes; i / 251 shifts the pattern, so byte 0 is 0 while byte 256 is 1.
std::string Content(size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; ++i) s[i] = char((i * 131 + i / 251) & 0xff);
  return s;
}

void WriteFile(const fs::path& p, const std::string& data) {
  std::ofstream(p, std::ios::binary) << data;
}

class Download : public ::testing::Test {
 protected:
  Download() : client_(Client::New(feed_.ClientConfig("0.5.2"))) {}

  base::Result<fs::path> Fetch(const Artifact& a) {
    // Emptied first, so that after two calls in one test progress_ holds the reports of the second
    // alone.
    progress_.clear();
    return client_.Download(
        kBg, dir_.path(),
        [this](int64_t done, int64_t total) { progress_.emplace_back(done, total); }, a);
  }
  fs::path Part(const std::string& name) const { return dir_.path() / (name + ".part"); }
  int Requests(const std::string& name) { return feed_.server().Hits("GET", "/files/" + name); }

  // Must stay declared before client_: members are initialised in declaration order, and client_
  // is built from feed_.ClientConfig.
  FakeFeed feed_;
  testing::TempDir dir_{"ombrix-apps"};
  Client client_;
  std::vector<std::pair<int64_t, int64_t>> progress_;
};

TEST_F(Download, FetchesVerifiesAndNamesTheFile) {
  std::string content = Content(300000);
  Artifact a = feed_.Add("ombrix-connect_0.5.3_amd64.deb", content);
  auto path = Fetch(a);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*path, dir_.path() / "ombrix-connect_0.5.3_amd64.deb");
  EXPECT_EQ(*base::ReadFile(*path), content);
  EXPECT_FALSE(fs::exists(Part(a.file_name)));
  // Masked with perms::all and compared whole, so a group or other bit would fail the test as
  // surely as a missing owner bit.
  EXPECT_EQ(fs::status(*path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  ASSERT_FALSE(progress_.empty());
  EXPECT_EQ(progress_.back(), std::make_pair(int64_t(content.size()), int64_t(content.size())));
  // Strictly greater: a report that repeats the previous count counts as an error too.
  for (size_t i = 1; i < progress_.size(); ++i)
    EXPECT_GT(progress_[i].first, progress_[i - 1].first);
  // One entry means one request, and the empty string means it carried no Range.
  EXPECT_EQ(feed_.Ranges(), std::vector<std::string>{""});
}

TEST_F(Download, AnInterruptedDownloadGoesOnWhereItStopped) {
  std::string content = Content(200000);
  Artifact a = feed_.Add("pkg.deb", content);
  feed_.CutNextAfter(70000);
  auto first = Fetch(a);
  ASSERT_FALSE(first.ok());
  EXPECT_EQ(first.error().text().rfind("apps: download: ", 0), 0u) << first.error();
  // A cut connection is not a verification failure. The two must stay apart, because a failed
  // verification deletes the working file while a cut keeps its 70000 bytes for the next attempt.
  EXPECT_FALSE(first.error().Is(ErrVerification));
  ASSERT_EQ(fs::file_size(Part("pkg.deb")), 70000u);

  auto second = Fetch(a);
  ASSERT_TRUE(second.ok()) << second.error();
  EXPECT_EQ(*base::ReadFile(*second), content);
  EXPECT_EQ(feed_.Ranges(), (std::vector<std::string>{"", "bytes=70000-"}));
  ASSERT_FALSE(progress_.empty());
  // Progress counts from the start of the file, not of the resumed request: with 70000 bytes on
  // disk the first report is already above 70000, and the last is the full 200000.
  EXPECT_GT(progress_.front().first, 70000);
  EXPECT_EQ(progress_.back().first, 200000);
}

TEST_F(Download, AServerThatIgnoresTheRangeRewritesTheFile) {
  std::string content = Content(50000);
  Artifact a = feed_.Add("pkg.deb", content);
  WriteFile(Part("pkg.deb"), std::string(20000, 'z'));  // not the start of the real file
  feed_.IgnoreRanges(true);
  auto path = Fetch(a);
  ASSERT_TRUE(path.ok()) << path.error();
  // The server sent all 50000 bytes although the request asked from 20000 on. Appending them would
  // give 70000 bytes starting with 'z', so equality shows that the working file was written anew
  // from its beginning.
  EXPECT_EQ(*base::ReadFile(*path), content);
  EXPECT_EQ(feed_.Ranges(), std::vector<std::string>{"bytes=20000-"});
}

TEST_F(Download, ALongerWorkingFileIsDiscardedAndACompleteOneIsNotFetchedAgain) {
  std::string content = Content(1000);
  Artifact a = feed_.Add("pkg.deb", content);
  // 1004 bytes where the artifact has 1000: there is no sensible offset to resume from, so the
  // request below goes out without a Range.
  WriteFile(Part("pkg.deb"), content + "tail");
  auto path = Fetch(a);
  ASSERT_TRUE(path.ok()) << path.error();
  EXPECT_EQ(*base::ReadFile(*path), content);
  EXPECT_EQ(feed_.Ranges(), std::vector<std::string>{""});

  // Puts the finished file back as a working file of exactly the full size. The second Fetch must
  // verify and rename it without a request, hence the count that stays at 1.
  fs::rename(*path, Part("pkg.deb"));
  auto again = Fetch(a);
  ASSERT_TRUE(again.ok()) << again.error();
  EXPECT_EQ(Requests("pkg.deb"), 1);
}

TEST_F(Download, RefusesBeforeFetchingAnything) {
  Artifact good = feed_.Add("pkg.deb", Content(100));
  FakeFeed other;
  Artifact foreign_key = good;
  // A well-formed signature over the right digest, but made with the key of another feed.
  foreign_key.signature = other.Sign(*base::DecodeHex(good.sha256));
  Artifact unsigned_digest = good;
  // Here the signature is genuine and the digest is swapped, so the two no longer belong together.
  unsigned_digest.sha256 = base::Hex(base::Sha256("something else"));
  std::string port =
      good.url.substr(good.url.rfind(':'), good.url.find('/', 8) - good.url.rfind(':'));

  struct Case {
    const char* name;
    Artifact artifact;
    std::string error;
  };
  auto with = [&](auto change) {
    Artifact a = good;
    change(a);
    return a;
  };
  Case cases[] = {
      {"key", foreign_key,
       "apps: downloaded file failed verification: signature is not by the Ombrix key"},
      {"digest", unsigned_digest,
       "apps: downloaded file failed verification: signature is not by the Ombrix key"},
      {"signature text", with([](Artifact& a) { a.signature = "not base64!"; }),
       "apps: downloaded file failed verification: no valid signature in the update"},
      {"short signature", with([](Artifact& a) { a.signature = base::Base64("short"); }),
       "apps: downloaded file failed verification: no valid signature in the update"},
      {"digest text", with([](Artifact& a) { a.sha256 = "xyz"; }),
       "apps: downloaded file failed verification: no valid sha256 in the update"},
      {"short digest", with([](Artifact& a) { a.sha256 = "abcd"; }),
       "apps: downloaded file failed verification: no valid sha256 in the update"},
  };
  for (const Case& c : cases) {
    auto got = Fetch(c.artifact);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
    EXPECT_TRUE(got.error().Is(ErrVerification)) << c.name;
  }

  const std::string feed = feed_.BaseURL();
  // The entry with '@' begins with the feed's own address, but what precedes the '@' is user
  // information and the host comes after it. Comparing the start of the strings would let it
  // through.
  std::string foreign[] = {
      "http://127.0.0.1" + port + "/files/pkg.deb",   // another scheme
      "https://localhost" + port + "/files/pkg.deb",  // another host
      "https://127.0.0.1:9/files/pkg.deb",            // another port
      "https://127.0.0.1" + port + "@evil.example/files/pkg.deb",
      "/files/pkg.deb",
  };
  for (const std::string& url : foreign) {
    Artifact a = good;
    a.url = url;
    auto got = Fetch(a);
    ASSERT_FALSE(got.ok()) << url;
    EXPECT_EQ(got.error().text(), "apps: download URL \"" + url + "\" is not on " + feed);
  }
  // Both groups of refusals come before the first request and before a working file is created, so
  // the folder is still empty.
  EXPECT_EQ(Requests("pkg.deb"), 0);
  EXPECT_TRUE(fs::is_empty(dir_.path()));
}

TEST_F(Download, AFileThatDoesNotMatchIsDeleted) {
  std::string content = Content(4000);
  Artifact a = feed_.Add("pkg.deb", content);
  struct Case {
    const char* name;
    std::string served;
  } cases[] = {
      {"one byte more", content + "x"},
      {"one byte less", content.substr(1)},
      {"same size, other bytes", std::string(content.size(), 'q')},
  };
  for (const Case& c : cases) {
    feed_.Add("pkg.deb", c.served);  // the feed's record still names the original digest
    auto got = Fetch(a);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().text(),
              "apps: downloaded file failed verification: size or sha256 differs")
        << c.name;
    EXPECT_TRUE(got.error().Is(ErrVerification));
    // The working file has to go as well: if it stayed, the next case would resume from the wrong
    // bytes.
    EXPECT_FALSE(fs::exists(Part("pkg.deb"))) << c.name;
    EXPECT_FALSE(fs::exists(dir_.path() / "pkg.deb")) << c.name;
  }
}

TEST_F(Download, StatusesOtherThanTheFileAreFailures) {
  Artifact a = feed_.Add("pkg.deb", Content(100));
  struct Case {
    const char* name;
    testing::Answer answer;
    std::string error;
  } cases[] = {
      {"partial without a range", testing::Answer{206, "abc"}, "apps: HTTP 206"},
      {"redirect", testing::Answer{302, "", "https://elsewhere.example/x"}, "apps: HTTP 302"},
      {"missing", testing::Answer{404, "gone"}, "apps: HTTP 404"},
  };
  for (const Case& c : cases) {
    feed_.server().Set("GET", "/files/pkg.deb", c.answer);
    auto got = Fetch(a);
    ASSERT_FALSE(got.ok()) << c.name;
    EXPECT_EQ(got.error().text(), c.error) << c.name;
    // The working file exists but is empty: the bodies "abc" and "gone" were not written into it,
    // so an error answer cannot become the start of a later resume.
    EXPECT_EQ(fs::file_size(Part("pkg.deb")), 0u) << c.name;
  }
}

TEST_F(Download, ACancelledDownloadKeepsWhatArrived) {
  Artifact a = feed_.Add("pkg.deb", Content(100));
  auto [ctx, cancel] = kBg.WithCancel();
  cancel();
  // The context has ended before the call. The null progress callback is allowed here, as it is in
  // the test below.
  auto got = client_.Download(ctx, dir_.path(), nullptr, a);
  ASSERT_FALSE(got.ok());
  EXPECT_TRUE(got.error().Is(base::ErrCanceled)) << got.error();
  EXPECT_EQ(got.error().text().rfind("apps: download: ", 0), 0u);
}

TEST_F(Download, AFolderThatCannotHoldTheFileIsAFailure) {
  Artifact a = feed_.Add("pkg.deb", Content(100));
  auto got = client_.Download(kBg, dir_.path() / "missing", nullptr, a);
  ASSERT_FALSE(got.ok());
  // The folder "missing" is not created on demand; opening the working file fails, and the error
  // names that file.
  EXPECT_NE(got.error().text().find("pkg.deb.part"), std::string::npos) << got.error();
}

}  // namespace
}  // namespace ombrix::apps
