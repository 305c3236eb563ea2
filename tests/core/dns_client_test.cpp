// The engine's DNS client against dnsmasq on loopback ports the test picks, and against a DNS
// over HTTPS responder the test runs itself (TLS with a certificate it makes, each query's
// body passed on to dnsmasq). Its servers are reached through the routing like any other
// connection of the "dns" inbound tag.
#include "core/dns_client.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>

#include "base/json.h"
#include "core/assets.h"
#include "core/dispatcher.h"
#include "core/health.h"
#include "core/outbound_dns.h"
#include "core/router.h"
#include "core/with_timeout.h"
#include "doh_responder.h"
#include "peers.h"

namespace ombrix::core {
namespace {

using namespace std::chrono_literals;
using testing::FindProgram;
using testing::Peer;
using testing::TempDir;

// dnsmasq answering from its own records only, logging every query it gets to a file.
class Dnsmasq {
 public:
  // Each record is passed on as one more dnsmasq option. `-C /dev/null`, `--no-resolv` and
  // `--no-hosts` keep the machine's own configuration, upstream servers and hosts file out of the
  // answers. The log and pid files are named after `name`, so two servers in one directory need
  // different names.
  Dnsmasq(const TempDir& dir, const std::string& name, std::vector<std::string> records,
          int ttl = 300) {
    port_ = testing::FreePort();
    log_ = (dir.path() / (name + ".log")).string();
    std::vector<std::string> argv = {FindProgram("dnsmasq"), "--keep-in-foreground", "-C",
                                     "/dev/null", "--no-resolv", "--no-hosts", "--bind-interfaces",
                                     "--listen-address=127.0.0.1", "--port=" + std::to_string(port_),
                                     "--log-queries", "--log-facility=" + log_,
                                     "--pid-file=" + (dir.path() / (name + ".pid")).string(),
                                     "--local-ttl=" + std::to_string(ttl), "--user=root"};
    for (auto& r : records) argv.push_back(std::move(r));
    peer_ = std::make_unique<Peer>(argv, true);
    // Waiting here keeps a test's first query from being sent before the port is bound.
    EXPECT_TRUE(testing::WaitListening(port_)) << "dnsmasq did not start";
  }
  uint16_t port() const { return port_; }
  // How many queries for `name` reached it.
  int Queries(const std::string& name) const {
    // The log is read from its start on each call, so the count covers the server's whole life,
    // not the time since the last call. The space before the name and the " from" after it match
    // it whole: "a.test" does not count a query for "xa.test".
    std::ifstream in(log_);
    std::string line;
    int n = 0;
    while (std::getline(in, line)) {
      if (line.find("query[") != std::string::npos && line.find(" " + name + " from") != std::string::npos) ++n;
    }
    return n;
  }

 private:
  uint16_t port_ = 0;
  std::string log_;
  std::unique_ptr<Peer> peer_;
};

// The pieces of an engine that the client needs, from a document's "dns", "outbounds" and
// "routing", all on one loop that runs while a test waits for answers.
class Engine {
 public:
  // Builds the parts in the order they depend on each other: the router from the config, the
  // dispatcher from router and outbounds, the client from the dispatcher and the loop. If the
  // document does not load, the failure is recorded and `client_` stays null, so the other methods
  // need a document that loads.
  explicit Engine(const std::string& json) {
    Assets assets = Assets::In("");
    auto config = LoadConfig(json, assets);
    if (!config.ok()) {
      ADD_FAILURE() << config.error().text();
      return;
    }
    config_ = *config;
    router_ = std::make_unique<Router>(config_, &health_);
    for (const auto& oc : config_->outbounds) outbounds_.push_back(MakeOutbound(oc, {}));
    dispatcher_ = std::make_unique<Dispatcher>(*router_, outbounds_, log_, nullptr);
    client_ = std::make_shared<DnsClient>(*config_->dns, *dispatcher_, io_, log_);
  }
  DnsClient& client() { return *client_; }
  std::shared_ptr<DnsClient> shared() { return client_; }

  // The answers to `queries`, asked all at once.
  std::vector<std::string> AskAll(const std::vector<std::string>& queries) {
    // Sized before any coroutine starts, because each one holds a reference to its own element.
    // Answers therefore line up with `queries` whatever order they arrive in, and one that never
    // comes stays empty.
    std::vector<std::string> answers(queries.size());
    for (size_t i = 0; i < queries.size(); ++i) {
      // The lambda captures nothing and takes all it needs as parameters, which live in the
      // coroutine's frame. Captures would live in the lambda object, which is gone once this
      // statement ends, while the coroutine is still waiting.
      asio::co_spawn(io_, [](std::shared_ptr<DnsClient> c, std::string q, std::string& out) -> Task<void> {
        out = co_await c->Answer(std::move(q));
      }(client_, queries[i], answers[i]), asio::detached);
    }
    // A loop that ran out of work stays stopped, and without the restart a second Ask on the same
    // engine would return at once with nothing.
    io_.restart();
    // An upper bound only: the call returns sooner if the loop runs out of work.
    io_.run_for(20s);
    return answers;
  }
  std::string Ask(const std::string& query) { return AskAll({query})[0]; }
  asio::io_context& io() { return io_; }

 private:
  // Members are destroyed in reverse order, so the engine lets go of the client before the loop
  // and the dispatcher it was given, and the dispatcher goes before the outbounds and the router.
  // Keep that order when adding members.
  std::shared_ptr<base::Logger> log_ = std::make_shared<base::Logger>(base::Level(100), stderr);
  std::shared_ptr<const Config> config_;
  HealthBoard health_;
  std::unique_ptr<Router> router_;
  std::vector<std::unique_ptr<Outbound>> outbounds_;
  std::unique_ptr<Dispatcher> dispatcher_;
  asio::io_context io_;
  std::shared_ptr<DnsClient> client_;
};

// `servers` is the inside of a JSON array, its elements joined by commas. `rules` goes directly in
// front of the catch-all rule to "direct", so if given it must end with a comma.
std::string Document(const std::string& servers, const std::string& rules = "") {
  return R"({"dns":{"tag":"dns","queryStrategy":"UseIPv4","servers":[)" + servers +
         R"(]},"outbounds":[{"tag":"direct","protocol":"freedom"},
         {"tag":"block","protocol":"blackhole"},{"tag":"dns-out","protocol":"dns"}],
         "routing":{"rules":[)" + rules + R"({"type":"field","network":"tcp,udp","outboundTag":"direct"}]}})";
}

std::string Plain(uint16_t port, const std::string& extra = "") {
  return R"({"address":"127.0.0.1","port":)" + std::to_string(port) + extra + "}";
}

std::string V4(std::initializer_list<int> b) {
  std::string s;
  for (int x : b) s += char(x);
  return s;
}

// Bytes that do not parse leave all fields zero, and a zero rcode is also what success looks like.
// A test that expects success must therefore check `parsed`, the id or the answer count as well.
struct Summary {
  bool parsed = false;
  uint16_t id = 0;
  uint8_t rcode = 0;
  uint16_t answers = 0;
};
Summary Sum(const std::string& bytes) {
  auto m = dns::Parse(bytes);
  if (!m) return {};
  return {true, m->id, m->rcode, m->answers};
}

class DnsClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test body from running, so no test goes on to start a program
    // that is not there.
    if (FindProgram("dnsmasq").empty()) GTEST_SKIP() << "dnsmasq is not installed";
  }
  TempDir dir_;
};

TEST_F(DnsClientTest, AnswersEachKindOfQueryFromAPlainServer) {
  // a.test has an IPv6 address here on purpose: the empty AAAA answer below then comes from the
  // query strategy and not from a lack of data. `--address` with a domain but no address makes
  // dnsmasq answer NXDOMAIN for it.
  Dnsmasq server(dir_, "a", {"--host-record=a.test,192.0.2.1,2001:db8::1",
                             "--mx-host=a.test,mail.a.test,10", "--txt-record=a.test,hello",
                             "--address=/missing.test/"});
  Engine engine(Document(Plain(server.port())));
  struct Case {
    const char* name;
    uint16_t type;
    uint8_t rcode;
    uint16_t answers;
    std::string contains;
  };
  const Case cases[] = {
      {"a.test", dns::kTypeA, dns::kNoError, 1, V4({192, 0, 2, 1})},
      {"a.test", dns::kTypeAAAA, dns::kNoError, 0, ""},  // UseIPv4: empty, never asked
      {"a.test", 15, dns::kNoError, 1, "mail"},          // MX
      {"a.test", 16, dns::kNoError, 1, "hello"},         // TXT
      {"missing.test", dns::kTypeA, dns::kNxDomain, 0, ""},
  };
  uint16_t id = 100;
  for (const Case& c : cases) {
    std::string answer = engine.Ask(dns::BuildQuery(id, c.name, c.type));
    Summary s = Sum(answer);
    ASSERT_TRUE(s.parsed) << c.name << " " << c.type;
    EXPECT_EQ(s.id, id) << "the client's own id must not leak out";
    EXPECT_EQ(s.rcode, c.rcode) << c.name << " " << c.type;
    EXPECT_EQ(s.answers, c.answers) << c.name << " " << c.type;
    EXPECT_NE(answer.find(c.contains), std::string::npos) << c.name << " " << c.type;
    ++id;
  }
  EXPECT_EQ(server.Queries("a.test"), 3) << "A, MX and TXT; AAAA is answered locally";
}

TEST_F(DnsClientTest, MalformedQueriesGetFormErr) {
  Dnsmasq server(dir_, "a", {"--host-record=a.test,192.0.2.1"});
  Engine engine(Document(Plain(server.port())));
  std::string query = dns::BuildQuery(7, "a.test", dns::kTypeA);
  std::string response = query;
  // The top bit of the third header byte marks a message as a response; the rest is still the
  // valid query.
  response[2] |= char(0x80);
  // Each case keeps the two leading id bytes, 0 and 7, so the refusal has an id to echo. The
  // garbage is given an explicit length because its literal starts with a zero byte, where a plain
  // conversion would stop.
  const std::pair<const char*, std::string> cases[] = {
      {"cut short", query.substr(0, query.size() - 3)},
      {"header only", query.substr(0, 12)},
      {"a response", response},
      {"garbage", std::string("\x00\x07\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff", 13)},
  };
  for (const auto& [name, bytes] : cases) {
    Summary s = Sum(engine.Ask(bytes));
    ASSERT_TRUE(s.parsed) << name;
    EXPECT_EQ(s.id, 7) << name;
    EXPECT_EQ(s.rcode, dns::kFormErr) << name;
  }
  // A single byte does not even hold the two-byte id, so there is nothing to address a refusal to.
  EXPECT_EQ(engine.Ask(std::string(1, 'x')), "") << "too short to answer at all";
  EXPECT_EQ(server.Queries("a.test"), 0);
}

TEST_F(DnsClientTest, ServersForTheNameComeFirstAndSkipFallbackKeepsOthersAway) {
  // Both servers know both names but give different addresses, so the address in an answer shows
  // which of them was asked.
  Dnsmasq general(dir_, "general", {"--host-record=a.test,192.0.2.1",
                                    "--host-record=x.corp.test,192.0.2.2"});
  Dnsmasq corp(dir_, "corp", {"--host-record=a.test,198.51.100.1",
                              "--host-record=x.corp.test,198.51.100.2"});
  // The corp server is listed first, so a.test reaching the general one shows that `skipFallback`
  // overrides the order of the list.
  Engine engine(Document(
      Plain(corp.port(), R"(,"domains":["domain:corp.test"],"skipFallback":true)") + "," +
      Plain(general.port())));
  EXPECT_NE(engine.Ask(dns::BuildQuery(1, "x.corp.test", dns::kTypeA)).find(V4({198, 51, 100, 2})),
            std::string::npos);
  EXPECT_NE(engine.Ask(dns::BuildQuery(2, "a.test", dns::kTypeA)).find(V4({192, 0, 2, 1})),
            std::string::npos);
  EXPECT_EQ(corp.Queries("a.test"), 0) << "a skipFallback server was asked for another name";
  EXPECT_EQ(general.Queries("x.corp.test"), 0);
}

TEST_F(DnsClientTest, FallsBackWhenAServerDoesNotAnswer) {
  Dnsmasq server(dir_, "a", {"--host-record=a.test,192.0.2.1"});
  uint16_t silent_port = 0;
  // Because the port is bound, the system accepts the query and reports no unreachable port. The
  // client learns of the failure only by waiting, and must give up early enough to ask the second
  // server within Ask's 20 seconds.
  int silent = testing::BindLoopback(SOCK_DGRAM, silent_port);  // bound, never read
  Engine engine(Document(Plain(silent_port) + "," + Plain(server.port())));
  Summary s = Sum(engine.Ask(dns::BuildQuery(3, "a.test", dns::kTypeA)));
  EXPECT_EQ(s.rcode, dns::kNoError);
  EXPECT_EQ(s.answers, 1);
  ::close(silent);
}

TEST_F(DnsClientTest, CachesAnswersAndSharesConcurrentQueries) {
  Dnsmasq server(dir_, "a", {"--host-record=a.test,192.0.2.1", "--host-record=b.test,192.0.2.3"});
  Engine engine(Document(Plain(server.port())));
  std::vector<std::string> queries;
  for (uint16_t id = 0; id < 20; ++id) queries.push_back(dns::BuildQuery(id, "a.test", dns::kTypeA));
  auto answers = engine.AskAll(queries);
  // The queries differ only in their id, so each caller must get the shared answer back under its
  // own.
  for (uint16_t id = 0; id < 20; ++id) {
    Summary s = Sum(answers[id]);
    EXPECT_EQ(s.id, id);
    EXPECT_EQ(s.answers, 1);
  }
  EXPECT_EQ(server.Queries("a.test"), 1) << "twenty queries at once, one upstream request";
  // One of the twenty goes upstream and the other 19 wait for it. They count as shared and not as
  // cache hits, which is why `hits` is 1 after the next query.
  EXPECT_EQ(engine.client().counts().shared, 19u);
  // Later ones come from the cache, with the TTL aged, never above what the server gave.
  std::string again = engine.Ask(dns::BuildQuery(99, "a.test", dns::kTypeA));
  EXPECT_EQ(Sum(again).id, 99);
  EXPECT_EQ(server.Queries("a.test"), 1);
  EXPECT_EQ(engine.client().counts().hits, 1u);
  auto m = dns::Parse(again);
  ASSERT_TRUE(m && m->min_ttl);
  EXPECT_LE(*m->min_ttl, 300u);
  // The server gives 300 seconds, so this lower bound allows for 100 seconds of slow running while
  // still catching a TTL that was cut down.
  EXPECT_GE(*m->min_ttl, 200u);
  // Another type of the same name is another question.
  (void)engine.Ask(dns::BuildQuery(5, "a.test", 16));
  // The A query and this TXT one. The server has no TXT record for the name, but the question
  // still has to reach it.
  EXPECT_EQ(server.Queries("a.test"), 2);
}

TEST_F(DnsClientTest, ShortTtlsExpire) {
  Dnsmasq brief(dir_, "brief", {"--host-record=a.test,192.0.2.1"}, 1);
  Engine engine(Document(Plain(brief.port())));
  (void)engine.Ask(dns::BuildQuery(1, "a.test", dns::kTypeA));
  // Just past the TTL of one second. The loop is not running meanwhile, so expiry has to show when
  // the next query looks the answer up.
  std::this_thread::sleep_for(1100ms);
  (void)engine.Ask(dns::BuildQuery(2, "a.test", dns::kTypeA));
  EXPECT_EQ(brief.Queries("a.test"), 2) << "an expired answer was served from the cache";
}

TEST_F(DnsClientTest, RoutingDecidesWhereItsConnectionsGo) {
  Dnsmasq server(dir_, "a", {"--host-record=a.test,192.0.2.1"});
  // The rule matches the "dns" tag that Document gives the client, and stands before the
  // catch-all. The blackhole makes the query fail, and the caller still gets a SERVFAIL instead of
  // silence.
  Engine engine(Document(Plain(server.port()),
                         R"({"type":"field","inboundTag":["dns"],"outboundTag":"block"},)"));
  EXPECT_EQ(Sum(engine.Ask(dns::BuildQuery(1, "a.test", dns::kTypeA))).rcode, dns::kServFail);
  EXPECT_EQ(server.Queries("a.test"), 0);
}

TEST_F(DnsClientTest, AsksOverHttpsAndKeepsTheConnection) {
  Dnsmasq server(dir_, "a", {"--host-record=a.test,192.0.2.1", "--host-record=b.test,192.0.2.3"});
  testing::DohResponder doh(dir_.path(), "127.0.0.1", 0,
                            testing::Ipv4("127.0.0.1", server.port()));
  ::setenv("SSL_CERT_FILE", doh.cert().c_str(), 1);
  // SSL_CERT_FILE, which OpenSSL reads for its default trusted certificates, is set only while the
  // engine is built. The test thus relies on the certificates being loaded during construction,
  // not at the first query.
  Engine engine(Document("\"https://127.0.0.1:" + std::to_string(doh.port()) + "/dns-query\""));
  ::unsetenv("SSL_CERT_FILE");
  EXPECT_NE(engine.Ask(dns::BuildQuery(1, "a.test", dns::kTypeA)).find(V4({192, 0, 2, 1})),
            std::string::npos);
  // A different name, since a second query for a.test could be answered from the cache and would
  // say nothing about the connection.
  EXPECT_NE(engine.Ask(dns::BuildQuery(2, "b.test", dns::kTypeA)).find(V4({192, 0, 2, 3})),
            std::string::npos);
  EXPECT_EQ(doh.requests(), 2);
  EXPECT_EQ(doh.connections(), 1) << "the second query should reuse the first connection";
}

TEST_F(DnsClientTest, RefusesAnHttpsServerWithAnUntrustedCertificate) {
  Dnsmasq server(dir_, "a", {"--host-record=a.test,192.0.2.1"});
  testing::DohResponder doh(dir_.path(), "127.0.0.1", 0,
                            testing::Ipv4("127.0.0.1", server.port()));
  // The same set-up as above but without SSL_CERT_FILE, so the responder's own certificate has no
  // trusted issuer. No request may be sent after the failed handshake, hence the count of zero
  // below.
  Engine engine(Document("\"https://127.0.0.1:" + std::to_string(doh.port()) + "/dns-query\""));
  EXPECT_EQ(Sum(engine.Ask(dns::BuildQuery(1, "a.test", dns::kTypeA))).rcode, dns::kServFail);
  EXPECT_EQ(doh.requests(), 0);
}

// What the tunnel's port-53 rule sends to the "dns" outbound, over UDP and over TCP alike.
class DnsOutboundTest : public DnsClientTest {
 protected:
  DnsOutboundTest() {
    oc_.tag = "dns-out";
    oc_.kind = OutboundKind::kDns;
  }
  static std::vector<std::string> Queries() {
    // "junk" is too short for a DNS header, but its first two bytes still read as an id: 'j' is
    // 106 and 'u' is 117, so its refusal comes back as 106 * 256 + 117 = 27253. The AAAA query
    // gets an empty answer because of UseIPv4.
    return {dns::BuildQuery(1, "a.test", dns::kTypeA), dns::BuildQuery(2, "b.test", dns::kTypeAAAA),
            "junk", dns::BuildQuery(3, "b.test", dns::kTypeA)};
  }
  // The answers to Queries(), in any order; the bytes they took.
  static int64_t ExpectAnswers(const std::vector<std::string>& got) {
    EXPECT_EQ(got.size(), 4u);
    std::map<uint16_t, Summary> by_id;
    int64_t bytes = 0;
    for (const auto& a : got) {
      Summary s = Sum(a);
      // Looking up an id that never came yields a zeroed Summary, which would pass the checks for
      // id 2. The count of four above guards against that.
      by_id[s.id] = s;
      bytes += int64_t(a.size());
    }
    EXPECT_EQ(by_id[1].answers, 1);
    EXPECT_EQ(by_id[2].answers, 0);
    EXPECT_EQ(by_id[2].rcode, dns::kNoError);
    EXPECT_EQ(by_id[3].answers, 1);
    EXPECT_EQ(by_id[uint16_t('j' << 8 | 'u')].rcode, dns::kFormErr);
    return bytes;
  }
  void Run(Engine& engine, std::function<Task<void>()> body) {
    // The callable itself is handed over, not the result of calling it: co_spawn keeps it alive
    // while the coroutine runs, and the coroutine reaches the test's variables through its
    // captures.
    asio::co_spawn(engine.io(), std::move(body), asio::detached);
    engine.io().restart();
    engine.io().run_for(20s);
  }
  OutboundConfig oc_;
  Counter up_{0}, down_{0};
};

TEST_F(DnsOutboundTest, AnswersAFlowOfQueries) {
  Dnsmasq server(dir_, "a", {"--host-record=a.test,192.0.2.1", "--host-record=b.test,192.0.2.3"});
  Engine engine(Document(Plain(server.port())));
  auto out = MakeDnsOutbound(oc_, {&up_, &down_}, engine.shared());
  std::vector<std::string> got;
  Run(engine, [&]() -> Task<void> {
    // Named values only in co_await: GCC 12 frees temporaries twice.
    Target target{"10.0.0.53", 53};
    auto flow = co_await out->DialPacket(target);
    if (!flow.ok()) co_return;
    // All four are sent before the first answer is read, so several are under way at once and may
    // finish in any order.
    for (auto& q : Queries()) (void)co_await (*flow)->Send(q);
    for (int i = 0; i < 4; ++i) {
      auto a = co_await WithTimeout((*flow)->Receive(), 5s);
      // A time-out ends the loop early, and the missing answer then shows up in ExpectAnswers.
      if (!a.ok()) break;
      got.push_back(*a);
    }
    (*flow)->Close();
  });
  EXPECT_EQ(down_.load(), ExpectAnswers(got));
  EXPECT_GT(up_.load(), 0);
}

// Several queries on one connection, sent at once and cut in the middle of a length: each is
// answered behind its own length, and the stream ends after the last answer.
TEST_F(DnsOutboundTest, AnswersPipelinedQueriesOnAStream) {
  Dnsmasq server(dir_, "a", {"--host-record=a.test,192.0.2.1", "--host-record=b.test,192.0.2.3"});
  Engine engine(Document(Plain(server.port())));
  auto out = MakeDnsOutbound(oc_, {&up_, &down_}, engine.shared());
  std::string framed, received;
  // DNS over TCP puts a two-byte length, high byte first, before each message: "junk" is sent as
  // the bytes 0 and 4 followed by its four letters.
  for (const auto& q : Queries()) framed += std::string{char(q.size() >> 8), char(q.size())} + q;
  bool ended = false;
  Run(engine, [&]() -> Task<void> {
    Target target{"10.0.0.53", 53};
    auto up = co_await out->Dial(target);
    if (!up.ok() || up->stream == nullptr) co_return;
    // The first write carries only the high byte of the first length, so the reader has to keep it
    // until the rest comes.
    std::span<const char> first(framed.data(), 1), rest(framed.data() + 1, framed.size() - 1);
    (void)co_await up->stream->Write(first);
    (void)co_await up->stream->Write(rest);
    (void)co_await up->stream->CloseWrite();
    for (;;) {
      char chunk[7];  // answers come out in pieces too
      std::span<char> into(chunk);
      auto n = co_await WithTimeout(up->stream->ReadSome(into), 5s);
      if (!n.ok()) break;
      // Zero bytes mean an orderly end of the stream. An error or a time-out leaves the loop above
      // with `ended` still false, so the two can be told apart.
      if (*n == 0) {
        ended = true;
        break;
      }
      received.append(chunk, *n);
    }
  });
  EXPECT_TRUE(ended);
  std::vector<std::string> got;
  while (received.size() >= 2) {
    // The casts matter where char is signed: a length byte of 200 would otherwise be read as -56.
    size_t length = size_t(uint8_t(received[0])) << 8 | uint8_t(received[1]);
    ASSERT_GE(received.size(), 2 + length);
    got.push_back(received.substr(2, length));
    received.erase(0, 2 + length);
  }
  EXPECT_TRUE(received.empty());
  // On a stream the counters include the length prefixes, so four answers add 8 bytes to what
  // ExpectAnswers sums up. Upwards, the total is exactly the framed bytes written.
  EXPECT_EQ(down_.load(), ExpectAnswers(got) + 2 * int64_t(got.size()));
  EXPECT_EQ(up_.load(), int64_t(framed.size()));
}

}  // namespace
}  // namespace ombrix::core
