/*
 * Runs Geosite updates against a local HTTP server whose answers are scripted, then checks the
 * catalogue in memory, the files on disk and the error text. An update asks for the checksum under
 * "latest" with HEAD, takes the release name from the redirect, reads that release's checksum and
 * downloads the data file only if the sum is new. A success leaves dlc.dat with the bytes and
 * dlc.json with version, sum and time; reopening the folder loads both. The fixtures supply a
 * temporary folder per test and, for plain HTTP, a clock the test moves by hand.
 */
#include "routing/geosite.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/file.h"
#include "base/json_full.h"
#include "geodata/geodata.h"
#include "http_server.h"

namespace ombrix::routing {
namespace {

namespace fs = std::filesystem;
using geodata::Attribute;
using geodata::Category;
using geodata::Domain;
using geodata::DomainType;
using testing::Answer;
using testing::HttpServer;

std::string File(std::vector<Category> cats) { return geodata::SerializeCategories(cats); }

// Each name in attrs becomes an attribute holding true and 0. The list is a by-value parameter, so
// its strings can be moved out without touching the caller's.
Domain D(std::string value, std::vector<std::string> attrs = {}) {
  Domain d{DomainType::kDomain, std::move(value), {}};
  for (auto& a : attrs) d.attributes.push_back(Attribute{std::move(a), true, 0});
  return d;
}

// Category and attribute names are in capitals on purpose: the catalogue is expected to hold them
// in lower case, so "ADS" must come back as "ads".
std::string SampleFile() {
  return File({{"CATEGORY-RU", {D("yandex.ru"), D("vk.com")}},
               {"CATEGORY-ADS-ALL", {D("ads.example", {"ADS"}), D("t.example", {"!cn"})}},
               {"GOOGLE", {D("google.com")}}});
}

// A valid category file of exactly `size` bytes: one category with one long domain value.
std::string FileOfSize(size_t size) {
  // The first try uses a value as long as the whole file, so it overshoots by the framing around
  // it. With 20 bytes of framing the result is size + 20, len drops by 20 and the next try fits.
  // Length fields can shrink along with the value, hence the loop; if a try falls short, the
  // unsigned subtraction wraps and adds the missing bytes back. The size asked for must be one
  // that some value length can reach.
  size_t len = size;
  for (;;) {
    std::string bytes = File({{"BIG", {D(std::string(len, 'a'))}}});
    if (bytes.size() == size) return bytes;
    len -= bytes.size() - size;
  }
}

std::string Sum(const std::string& bytes) { return base::Hex(base::Sha256(bytes)); }

base::Time At(int64_t seconds) {
  return base::Time::FromUTC(base::Time::Point(std::chrono::seconds(seconds)));
}

class GeositeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep tests that run at the same time out of each other's
    // folder.
    dir_ = fs::temp_directory_path() /
           ("ombrix-geosite-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // Clears what a crashed run may have left. The folder is not created again, so a first update
    // has to cope with a missing one.
    fs::remove_all(dir_);
    Publish("R1", SampleFile());
  }
  void TearDown() override { fs::remove_all(dir_); }

  // "latest" redirects (relatively) to the release R, whose file redirects once more to
  // where the bytes are.
  void Publish(const std::string& release, const std::string& bytes,
               std::optional<std::string> sum_text = std::nullopt) {
    // Publishing a second release moves only this redirect: after Publish("R2", ...) "latest"
    // leads to /download/R2/, while the answers for R1 stay in place. The client must read the
    // location itself, because HEAD on the target path has no answer of its own.
    server_.Set("HEAD", "/latest/dlc.dat.sha256sum",
                Answer{302, "", "/download/" + release + "/dlc.dat.sha256sum"});
    // The default text has the shape the sha256sum tool prints: digest, two spaces, file name. A
    // test passes sum_text to serve a wrong or malformed sum beside good bytes.
    server_.Set("GET", "/download/" + release + "/dlc.dat.sha256sum",
                Answer{200, sum_text.value_or(Sum(bytes) + "  dlc.dat\n")});
    server_.Set("GET", "/download/" + release + "/dlc.dat",
                Answer{302, "", server_.Url("/files/" + release + ".dat")});
    server_.Set("GET", "/files/" + release + ".dat", Answer{200, bytes});
  }

  // Opening reads what is on disk; the network is used only by a later Update, so the source can
  // be set afterwards. The clock hook reads now_ at each call, so changing now_ moves time for an
  // object already open, which must not call it after the fixture is gone.
  std::shared_ptr<Geosite> Open() {
    auto g = OpenGeosite(dir_);
    g->source = server_.Url("/latest/dlc.dat");
    g->now = [this] { return now_; };
    return g;
  }

  // Counts requests at the end of the redirect, so it tells how often the bytes were really asked
  // for, not how often the release URL was tried.
  int Downloads(const std::string& release) {
    return server_.Hits("GET", "/files/" + release + ".dat");
  }

  // Lists names that begin with ".tmp-", the leftovers of an unfinished write. A missing folder
  // counts as no leftovers, since a failed first update may not have made one.
  std::vector<std::string> TempFiles() {
    std::vector<std::string> out;
    if (!fs::exists(dir_)) return out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      std::string name = e.path().filename().string();
      if (name.rfind(".tmp-", 0) == 0) out.push_back(name);
    }
    return out;
  }

  HttpServer server_;
  fs::path dir_;
  // A fixed whole second, so times in Info and in the JSON record can be compared for exact
  // equality.
  base::Time now_ = At(1'700'000'000);
  base::Context ctx_ = base::Context::Background();
};

TEST_F(GeositeTest, FirstDownloadInstallsFileRecordAndCatalogue) {
  auto g = Open();
  EXPECT_TRUE(g->Due());
  EXPECT_EQ(g->Categories(), nullptr);
  EXPECT_FALSE(g->Info());

  auto up = g->Update(ctx_);
  ASSERT_TRUE(up.err.ok()) << up.err.text();
  EXPECT_TRUE(up.changed);
  EXPECT_EQ(Downloads("R1"), 1);

  auto cats = g->Categories();
  ASSERT_NE(cats, nullptr);
  // A category whose domains carry no attributes still has an entry, with an empty set. Attributes
  // are gathered over all domains of a category, so "ads" and "!cn" from two domains end up
  // together.
  EXPECT_EQ(*cats,
            (Catalogue{{"category-ru", {}}, {"category-ads-all", {"ads", "!cn"}}, {"google", {}}}));
  EXPECT_EQ(g->Info(), (GeositeInfo{"R1", now_, 3}));
  EXPECT_FALSE(g->Due());

  EXPECT_EQ(*base::ReadFile(dir_ / "dlc.dat"), SampleFile());
  auto meta = base::ParseJson(*base::ReadFile(dir_ / "dlc.json"));
  ASSERT_TRUE(meta.ok());
  // Compares the whole object, so an added or renamed field in the record fails here as well.
  EXPECT_EQ(
      *meta,
      (base::Json{{"version", "R1"}, {"sha256", Sum(SampleFile())}, {"updated", now_.RFC3339()}}));
  // The mode must be exactly 0644; a private mode left over from a temporary file would show up
  // here.
  EXPECT_EQ(fs::status(dir_ / "dlc.dat").permissions() & fs::perms::all, fs::perms(0644));
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(GeositeTest, UnchangedChecksumOnlyRefreshesTheTime) {
  auto g = Open();
  ASSERT_TRUE(g->Update(ctx_).changed);
  auto before = g->Categories();

  // 25 hours is past the 24 hours after which a catalogue is due again.
  now_ = now_.Add(std::chrono::hours(25));
  EXPECT_TRUE(g->Due());
  Publish("R1b", SampleFile());  // a new release name, the same bytes
  auto up = g->Update(ctx_);
  ASSERT_TRUE(up.err.ok()) << up.err.text();
  EXPECT_FALSE(up.changed);
  // One download in total: the first update fetched R1, and the equal checksum kept R1b from being
  // fetched at all.
  EXPECT_EQ(Downloads("R1") + Downloads("R1b"), 1);
  EXPECT_EQ(g->Categories(), before);  // the very same map
  // The version follows the new release name even though no data file was downloaded, and the time
  // moves to the second update.
  EXPECT_EQ(g->Info(), (GeositeInfo{"R1b", now_, 3}));
  EXPECT_FALSE(g->Due());
  auto meta = base::ParseJson(*base::ReadFile(dir_ / "dlc.json"));
  EXPECT_EQ((*meta)["updated"], now_.RFC3339());
}

// The clock stands still between the two updates, which shows that Update checks for a release
// even when Due would say no.
TEST_F(GeositeTest, NewReleaseReplacesTheCatalogue) {
  auto g = Open();
  ASSERT_TRUE(g->Update(ctx_).changed);
  auto old = g->Categories();
  std::string next = File({{"CATEGORY-RU", {D("mail.ru", {"x"})}}});
  Publish("R2", next);
  auto up = g->Update(ctx_);
  ASSERT_TRUE(up.err.ok()) << up.err.text();
  EXPECT_TRUE(up.changed);
  EXPECT_EQ(*g->Categories(), (Catalogue{{"category-ru", {"x"}}}));
  EXPECT_EQ(old->size(), 3u);  // readers keep the map they hold
  EXPECT_EQ(g->Info()->version, "R2");
  EXPECT_EQ(*base::ReadFile(dir_ / "dlc.dat"), next);
}

TEST_F(GeositeTest, ChecksumInCapitalsWithFileNameIsAccepted) {
  // The sum is served in capitals, after a newline and a space, and with the "*" that marks binary
  // mode before the name. The record must still hold it in lower case, so that later comparisons
  // match.
  std::string upper = Sum(SampleFile());
  // The cast to unsigned char is needed because toupper is undefined for negative values other
  // than EOF.
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  Publish("R1", SampleFile(), "\n " + upper + " *dlc.dat\n");
  auto g = Open();
  auto up = g->Update(ctx_);
  ASSERT_TRUE(up.err.ok()) << up.err.text();
  auto meta = base::ParseJson(*base::ReadFile(dir_ / "dlc.json"));
  EXPECT_EQ((*meta)["sha256"], Sum(SampleFile()));
}

TEST_F(GeositeTest, FailuresLeaveNothingBehind) {
  // Each row spoils one step of a good release and names the exact error expected. "abc123" is too
  // short for the 64 digits of a SHA-256, while 64 times 'g' has the right length but no hex
  // digits. In the rows for empty and undecodable data the checksum matches, so the error must
  // come from reading the categories.
  struct Case {
    std::string name;
    std::function<void()> publish;
    std::string want;
  } cases[] = {
      {"mismatch", [&] { Publish("R1", SampleFile(), Sum("other bytes") + "\n"); },
       "dlc.dat: checksum mismatch"},
      {"short sum", [&] { Publish("R1", SampleFile(), "abc123 dlc.dat\n"); },
       "dlc.dat: bad checksum file"},
      {"not hex", [&] { Publish("R1", SampleFile(), std::string(64, 'g')); },
       "dlc.dat: bad checksum file"},
      {"empty sum", [&] { Publish("R1", SampleFile(), ""); }, "dlc.dat: bad checksum file"},
      {"no categories", [&] { Publish("R1", ""); }, "dlc.dat: no categories"},
      {"undecodable",
       [&] {
         // The literal is split because a hex escape takes every hex digit that follows: "\x7fabc"
         // would be read as one oversized escape.
         Publish("R1",
                 "\x0a\x7f"
                 "abc");
       },
       "dlc.dat: cannot decode the category list"},
      {"head 404", [&] { server_.Set("HEAD", "/latest/dlc.dat.sha256sum", Answer{404}); },
       server_.Url("/latest/dlc.dat.sha256sum") + ": HTTP 404"},
      {"redirect without location",
       [&] { server_.Set("HEAD", "/latest/dlc.dat.sha256sum", Answer{302}); },
       server_.Url("/latest/dlc.dat.sha256sum") + ": redirect without a location"},
      {"sum 500",
       [&] {
         server_.Set("GET", "/download/R1/dlc.dat.sha256sum", Answer{500, "oops"});
       },
       server_.Url("/download/R1/dlc.dat.sha256sum") + ": HTTP 500"},
      {"file 403", [&] { server_.Set("GET", "/files/R1.dat", Answer{403}); },
       server_.Url("/download/R1/dlc.dat") + ": HTTP 403"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Restores all the answers first, as the rows share one server. Without this the 404 for HEAD
    // would also end each later row before its own fault was reached.
    Publish("R1", SampleFile());
    c.publish();
    auto g = Open();
    auto up = g->Update(ctx_);
    EXPECT_FALSE(up.changed);
    EXPECT_EQ(up.err.text(), c.want);
    EXPECT_EQ(g->Categories(), nullptr);
    // The next row opens the same folder, so a file left here would also change its starting
    // state.
    EXPECT_FALSE(fs::exists(dir_ / "dlc.dat"));
    EXPECT_FALSE(fs::exists(dir_ / "dlc.json"));
    EXPECT_TRUE(TempFiles().empty());
  }
}

TEST_F(GeositeTest, ChecksumFileSizeLimit) {
  std::string sum = Sum(SampleFile()) + "  dlc.dat\n";
  // The checksum line is 64 digits, two spaces, a 7-letter name and a newline, 74 bytes. With 4022
  // spaces it is exactly 4096 bytes and accepted; one more space makes 4097, which is refused
  // below.
  Publish("R1", SampleFile(), sum + std::string(4096 - sum.size(), ' '));
  auto g = Open();
  auto up = g->Update(ctx_);
  EXPECT_TRUE(up.err.ok()) << up.err.text();

  Publish("R2", SampleFile(), sum + std::string(4097 - sum.size(), ' '));
  // A fresh folder gives the second half an object with no earlier file or record.
  g = OpenGeosite(dir_ / "other");
  g->source = server_.Url("/latest/dlc.dat");
  up = g->Update(ctx_);
  EXPECT_EQ(up.err.text(), server_.Url("/download/R2/dlc.dat.sha256sum") + ": too large");
}

TEST_F(GeositeTest, ReleaseFileSizeLimit) {
  std::string exact = FileOfSize(kMaxGeositeSize);
  // 32 * 1024 * 1024 bytes. The number is written out so that a changed constant fails here
  // instead of moving the limit unnoticed.
  ASSERT_EQ(exact.size(), 33'554'432u);
  Publish("R1", exact);
  auto g = Open();
  auto up = g->Update(ctx_);
  ASSERT_TRUE(up.err.ok()) << up.err.text();
  EXPECT_EQ(fs::file_size(dir_ / "dlc.dat"), kMaxGeositeSize);

  // One byte over the limit must be refused without harm to the installed R1, neither to its file
  // nor to its version.
  Publish("R2", FileOfSize(kMaxGeositeSize + 1));
  up = g->Update(ctx_);
  EXPECT_FALSE(up.changed);
  EXPECT_EQ(up.err.text(), server_.Url("/download/R2/dlc.dat") + ": too large");
  EXPECT_EQ(fs::file_size(dir_ / "dlc.dat"), kMaxGeositeSize);
  EXPECT_EQ(g->Info()->version, "R1");
}

// Writes beyond the process's file-size limit fail (EFBIG) instead of raising SIGXFSZ.
class FileSizeLimit {
 public:
  // The signal is ignored before the limit drops, since its default action would end the process.
  // Only the soft limit is lowered: a process may raise that again up to the hard limit without
  // special rights.
  explicit FileSizeLimit(rlim_t bytes) {
    old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
    getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  // Undoes the steps in reverse, so the low limit is never in force while the old signal handler
  // is back.
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    std::signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  void (*old_handler_)(int);
};

TEST_F(GeositeTest, FailedWriteKeepsTheOldFile) {
  auto g = Open();
  ASSERT_TRUE(g->Update(ctx_).changed);

  std::string big = FileOfSize(256 << 10);
  Publish("R2", big);
  // Declared outside the block so the result outlives the limit. The checks run after the limit is
  // lifted, leaving their own file output unaffected.
  GeositeUpdate up;
  {
    // 64 KiB against a file of 256 KiB: the download completes, as the hit count below shows, and
    // the failure comes while writing it to disk.
    FileSizeLimit limit(64 << 10);
    up = g->Update(ctx_);
  }
  EXPECT_FALSE(up.changed);
  EXPECT_FALSE(up.err.ok());
  EXPECT_NE(up.err.text().find("write"), std::string::npos) << up.err.text();
  EXPECT_EQ(*base::ReadFile(dir_ / "dlc.dat"), SampleFile());
  EXPECT_TRUE(TempFiles().empty());
  EXPECT_EQ(g->Info(), (GeositeInfo{"R1", now_, 3}));
  EXPECT_EQ(Downloads("R2"), 1);
}

TEST_F(GeositeTest, RecordWriteFailureStillReportsTheChange) {
  fs::create_directories(dir_ / "dlc.json" / "in-the-way");  // rename cannot replace a folder
  auto g = Open();
  auto up = g->Update(ctx_);
  // Here changed and an error come together: the new data is installed and in use, and only the
  // record could not be saved. A caller must not take an error to mean that nothing changed.
  EXPECT_TRUE(up.changed);
  EXPECT_FALSE(up.err.ok());
  EXPECT_EQ(*base::ReadFile(dir_ / "dlc.dat"), SampleFile());
  EXPECT_EQ(g->Info(), (GeositeInfo{"R1", now_, 3}));
  EXPECT_TRUE(TempFiles().empty());
}

TEST_F(GeositeTest, ReopeningReloadsFileAndRecord) {
  {
    auto g = Open();
    ASSERT_TRUE(g->Update(ctx_).changed);
  }
  // The first object is gone by now, so everything checked here was read from disk. The saved time
  // counts too: the catalogue is not due at once, only a second past 24 hours.
  auto g = Open();
  EXPECT_EQ(g->Info(), (GeositeInfo{"R1", now_, 3}));
  EXPECT_EQ(g->Categories()->count("category-ads-all"), 1u);
  EXPECT_FALSE(g->Due());
  now_ = now_.Add(std::chrono::hours(24) + std::chrono::seconds(1));
  EXPECT_TRUE(g->Due());
}

TEST_F(GeositeTest, MissingRecordKeepsTheCatalogueButIsDue) {
  {
    auto g = Open();
    ASSERT_TRUE(g->Update(ctx_).changed);
  }
  fs::remove(dir_ / "dlc.json");
  auto g = Open();
  ASSERT_NE(g->Categories(), nullptr);
  // The count of 3 comes from the data file; version and time exist only in the record and stay
  // empty without it.
  EXPECT_EQ(g->Info(), (GeositeInfo{"", base::Time(), 3}));
  EXPECT_TRUE(g->Due());
  auto up = g->Update(ctx_);
  ASSERT_TRUE(up.err.ok()) << up.err.text();
  // With no stored checksum to compare, the same bytes are downloaded again and reported as a
  // change.
  EXPECT_TRUE(up.changed);
  EXPECT_EQ(Downloads("R1"), 2);
}

TEST_F(GeositeTest, BrokenRecordFieldsStayEmpty) {
  {
    auto g = Open();
    ASSERT_TRUE(g->Update(ctx_).changed);
  }
  // A version that is a number and a time that is absent are treated as empty; they do not stop
  // the data file from loading.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "dlc.json", R"({"version":7,"sha256":"x"})", 0644).ok());
  auto g = Open();
  EXPECT_EQ(g->Info(), (GeositeInfo{"", base::Time(), 3}));
}

TEST_F(GeositeTest, OpenWithoutValidFile) {
  fs::create_directories(dir_);
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "dlc.dat",
                                    "\x0a\x7f"
                                    "abc",
                                    0644)
                  .ok());
  // The record is readable but describes a data file that cannot be decoded, so Info must stay
  // empty and not report R9.
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "dlc.json", R"({"version":"R9"})", 0644).ok());
  auto g = Open();
  EXPECT_EQ(g->Categories(), nullptr);
  EXPECT_FALSE(g->Info());
  EXPECT_TRUE(g->Due());
  EXPECT_EQ(OpenGeosite(dir_)->source, DefaultGeositeSource());
}

TEST_F(GeositeTest, LaterEntryOfTheSameNameWins) {
  fs::create_directories(dir_);
  // "CN" and "cn" become one key in lower case. The later entry replaces the earlier one and does
  // not merge with it, so "old" is gone.
  std::string bytes = File({{"CN", {D("a.cn", {"old"})}}, {"cn", {D("b.cn", {"New"})}}});
  ASSERT_TRUE(base::WriteFileAtomic(dir_ / "dlc.dat", bytes, 0644).ok());
  auto g = Open();
  ASSERT_NE(g->Categories(), nullptr);
  EXPECT_EQ(*g->Categories(), (Catalogue{{"cn", {"new"}}}));
}

TEST_F(GeositeTest, CancelledAndTimedOutDownloads) {
  auto [cancelled, cancel] = ctx_.WithCancel();
  // Cancelled before Update starts, so this covers a context that is already done on entry.
  cancel();
  auto g = Open();
  auto up = g->Update(cancelled);
  EXPECT_TRUE(up.err.Is(base::ErrCanceled)) << up.err.text();

  // The last field makes the server take the request and then hold back its answer, so only the
  // context can end the download.
  server_.Set("GET", "/files/R1.dat", Answer{200, "", "", true});
  auto [short_ctx, stop] = ctx_.WithTimeout(std::chrono::milliseconds(300));
  auto start = std::chrono::steady_clock::now();
  up = g->Update(short_ctx);
  // Cancel only once the deadline has fired, so the context's timer entry is gone already.
  EXPECT_TRUE(short_ctx.DoneSignal().WaitFor(std::chrono::seconds(5)));
  stop();
  EXPECT_TRUE(up.err.Is(base::ErrDeadlineExceeded)) << up.err.text();
  // A wide bound that tolerates a slow machine but still fails if the update waits for the server
  // instead of its deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(g->Categories(), nullptr);

  // Cancelled while the answer is stalled.
  auto [stalled, cancel_stalled] = ctx_.WithCancel();
  // The thread holds its own cancel function. Its 200 ms pause gives Update time to reach the
  // stalled answer, so the cancel arrives during a running request.
  std::thread canceller([&, cancel_stalled = cancel_stalled.Func()] {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    cancel_stalled();
  });
  start = std::chrono::steady_clock::now();
  up = g->Update(stalled);
  // Joined before the checks, because destroying a thread that is still joinable would end the
  // program.
  canceller.join();
  EXPECT_TRUE(up.err.Is(base::ErrCanceled)) << up.err.text();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

// Downloads over https: the certificate is checked, and a release published over https is
// never fetched over plain http.
class GeositeTlsTest : public ::testing::Test {
 protected:
  // The HEAD answer is left out: each test sets its own, as that redirect is what differs between
  // them. The sum is served as a bare digest without a file name.
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("ombrix-geosite-tls-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    ca_file_ = (dir_ / "ca.pem").string();
    ASSERT_TRUE(base::WriteFileAtomic(ca_file_, tls_.CertificatePem(), 0644).ok());
    bytes_ = SampleFile();
    tls_.Set("GET", "/files/R1.dat", Answer{200, bytes_});
    tls_.Set("GET", "/download/R1/dlc.dat.sha256sum", Answer{200, Sum(bytes_)});
    tls_.Set("GET", "/download/R1/dlc.dat", Answer{302, "", "/files/R1.dat"});
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::shared_ptr<Geosite> Open(bool trusted) {
    auto g = OpenGeosite(dir_ / "geo");
    g->source = tls_.Url("/latest/dlc.dat");
    // Without this the client has no reason to accept the test server's certificate, which is what
    // the untrusted case needs.
    if (trusted) g->client.ca_file = ca_file_;
    return g;
  }

  HttpServer tls_{true};
  HttpServer plain_;
  fs::path dir_;
  std::string ca_file_, bytes_;
  base::Context ctx_ = base::Context::Background();
};

TEST_F(GeositeTlsTest, TrustedCertificateDownloads) {
  tls_.Set("HEAD", "/latest/dlc.dat.sha256sum", Answer{302, "", "/download/R1/dlc.dat.sha256sum"});
  auto g = Open(true);
  auto up = g->Update(ctx_);
  ASSERT_TRUE(up.err.ok()) << up.err.text();
  EXPECT_TRUE(up.changed);
  EXPECT_EQ(g->Info()->version, "R1");
}

TEST_F(GeositeTlsTest, UntrustedCertificateFails) {
  tls_.Set("HEAD", "/latest/dlc.dat.sha256sum", Answer{302, "", "/download/R1/dlc.dat.sha256sum"});
  auto g = Open(false);
  auto up = g->Update(ctx_);
  EXPECT_FALSE(up.err.ok());
  // Only the start is compared, as the rest of the message is the wording of the TLS failure.
  EXPECT_EQ(up.err.text().rfind(tls_.Url("/latest/dlc.dat.sha256sum") + ": ", 0), 0u)
      << up.err.text();
  // No hit means the connection failed before any HTTP request was handled.
  EXPECT_EQ(tls_.Hits("HEAD", "/latest/dlc.dat.sha256sum"), 0);
  EXPECT_EQ(g->Categories(), nullptr);
}

TEST_F(GeositeTlsTest, RedirectToPlainHttpIsRefused) {
  // The plain server offers a matching sum and file, so the update could succeed if the redirect
  // were followed; only the change of scheme can make it fail.
  plain_.Set("GET", "/download/R1/dlc.dat.sha256sum", Answer{200, Sum(bytes_)});
  plain_.Set("GET", "/download/R1/dlc.dat", Answer{200, bytes_});
  std::string target = plain_.Url("/download/R1/dlc.dat.sha256sum");
  tls_.Set("HEAD", "/latest/dlc.dat.sha256sum", Answer{302, "", target});
  auto g = Open(true);
  auto up = g->Update(ctx_);
  EXPECT_EQ(up.err.text(),
            tls_.Url("/latest/dlc.dat.sha256sum") + ": redirect to " + target + " leaves https");
  EXPECT_EQ(plain_.Hits("GET", "/download/R1/dlc.dat.sha256sum"), 0);

  // The same through a redirect of the release file itself.
  tls_.Set("HEAD", "/latest/dlc.dat.sha256sum", Answer{302, "", "/download/R1/dlc.dat.sha256sum"});
  // The checksum now arrives over https and the jump to plain http comes one step later, at the
  // data file. The zero hits below show it is refused before a request is sent.
  tls_.Set("GET", "/download/R1/dlc.dat", Answer{302, "", plain_.Url("/download/R1/dlc.dat")});
  up = g->Update(ctx_);
  EXPECT_FALSE(up.err.ok());
  EXPECT_EQ(plain_.Hits("GET", "/download/R1/dlc.dat"), 0);
  EXPECT_EQ(g->Categories(), nullptr);
}

TEST(GeositeSource, DefaultPointsAtTheLatestRelease) {
  std::string src = DefaultGeositeSource();
  EXPECT_EQ(src.rfind("https://", 0), 0u);
  EXPECT_NE(src.find("/v2fly/domain-list-community/releases/latest/download/dlc.dat"),
            std::string::npos);
}

}  // namespace
}  // namespace ombrix::routing
