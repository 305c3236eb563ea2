// The builder's documents must load in the engine's own dry run.
#include <gtest/gtest.h>

#include "base/json_full.h"
#include "core/core.h"
#include "corecfg/corecfg.h"

namespace ombrix::corecfg {
namespace {

using base::Json;

// Each option set is built over the whole server list, while the probe documents are built from
// one server at a time. Both kinds then pass through core::Check, so a shape the builder accepts
// but the engine refuses fails here by name.
TEST(BuildLoadsInCore, EveryShapeOfDocument) {
  std::vector<Server> servers = {
      {"socks", R"({"protocol": "socks", "tag": "proxy",
          "settings": {"servers": [{"address": "127.0.0.1", "port": 1080}]}})"_json},
      {"http", R"({"protocol": "http",
          "settings": {"servers": [{"address": "127.0.0.1", "port": 3128}]}})"_json},
  };
  // Fills the domain, address and program lists together, so one route has to turn into all three
  // kinds of matcher. The next two routes leave lists empty, which must not yield a document the
  // engine refuses.
  Route proxied{{"domain:example.org", "full:a.example.org", "keyword:video"},
                {"203.0.113.0/24"},
                {"firefox"},
                Action::kProxy};
  Route direct{{"regexp:^mail\\."}, {"198.51.100.0/24", "2001:db8::/32"}, {}, Action::kDirect};
  Route blocked{{}, {}, {"tracker"}, Action::kBlock};
  struct Case {
    const char* name;
    Options options;
  } cases[] = {
      {"automatic, proxy by default", {}},
      {"selected with bound outbounds", {.selected = "http", .mark = 5, .interface_name = "lo"}},
      {"direct by default with system DNS",
       {.routes = {proxied, direct, blocked},
        .default_action = Action::kDirect,
        .dns = {"192.0.2.1"}}},
      {"direct domains under a proxy default",
       {.fallback = "http", .routes = {direct, proxied}, .dns = {"192.0.2.1", "192.0.2.2"}}},
      {"block by default, verbose",
       {.verbose = true, .routes = {blocked}, .default_action = Action::kBlock}},
  };
  for (const Case& c : cases) {
    auto doc = Build(servers, c.options);
    // Stops the test on a failed build because the next line dereferences the result. A refused
    // document is only an EXPECT, so the remaining cases still run.
    ASSERT_TRUE(doc.ok()) << c.name << ": " << doc.error().text();
    base::Error err = core::Check(*doc);
    EXPECT_TRUE(err.ok()) << c.name << ": " << err.text() << "\n" << *doc;
  }
  for (const Server& s : servers) {
    auto probe = Probe(s, {.mark = 1, .interface_name = "lo"});
    ASSERT_TRUE(probe.ok());
    base::Error err = core::Check(*probe);
    EXPECT_TRUE(err.ok()) << s.name << ": " << err.text() << "\n" << *probe;
  }
}

}  // namespace
}  // namespace ombrix::corecfg
