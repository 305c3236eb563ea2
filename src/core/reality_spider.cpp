#include "core/reality_spider.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "core/h2_session.h"
#include "core/with_timeout.h"

namespace ombrix::core::reality {

namespace {

constexpr size_t kMaxPage = 256 * 1024;

using Headers = std::vector<std::pair<std::string, std::string>>;

// The request headers of a top-level navigation in each browser, names in lower case.
Headers BrowserHeaders(tls13::HelloShape browser) {
  switch (browser) {
    case tls13::HelloShape::kFirefox:
      return {{"user-agent",
               "Mozilla/5.0 (Windows NT 10.0; Win64; x64; rv:133.0) Gecko/20100101 "
               "Firefox/133.0"},
              {"accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
              {"accept-language", "ru-RU,ru;q=0.8,en-US;q=0.5,en;q=0.3"},
              {"accept-encoding", "gzip, deflate, br, zstd"},
              {"upgrade-insecure-requests", "1"},
              {"sec-fetch-dest", "document"},
              {"sec-fetch-mode", "navigate"},
              {"sec-fetch-site", "none"},
              {"sec-fetch-user", "?1"},
              {"priority", "u=0, i"}};
    case tls13::HelloShape::kSafari:
      return {{"accept", "text/html,application/xhtml+xml,application/xml;q=0.9,*/*;q=0.8"},
              {"sec-fetch-site", "none"},
              {"accept-encoding", "gzip, deflate, br"},
              {"sec-fetch-mode", "navigate"},
              {"user-agent",
               "Mozilla/5.0 (Macintosh; Intel Mac OS X 10_15_7) AppleWebKit/605.1.15 (KHTML, "
               "like Gecko) Version/18.1 Safari/605.1.15"},
              {"accept-language", "ru-RU,ru;q=0.9"},
              {"sec-fetch-dest", "document"},
              {"priority", "u=0, i"}};
    default:
      return {{"sec-ch-ua",
               "\"Google Chrome\";v=\"131\", \"Chromium\";v=\"131\", \"Not_A Brand\";v=\"24\""},
              {"sec-ch-ua-mobile", "?0"},
              {"sec-ch-ua-platform", "\"Windows\""},
              {"upgrade-insecure-requests", "1"},
              {"user-agent",
               "Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 (KHTML, like "
               "Gecko) Chrome/131.0.0.0 Safari/537.36"},
              {"accept",
               "text/html,application/xhtml+xml,application/xml;q=0.9,image/avif,image/webp,"
               "image/apng,*/*;q=0.8,application/signed-exchange;v=b3;q=0.7"},
              {"sec-fetch-site", "none"},
              {"sec-fetch-mode", "navigate"},
              {"sec-fetch-user", "?1"},
              {"sec-fetch-dest", "document"},
              {"accept-encoding", "gzip, deflate, br, zstd"},
              {"accept-language", "ru-RU,ru;q=0.9,en-US;q=0.8,en;q=0.7"},
              {"priority", "u=0, i"}};
  }
}

Task<base::Result<size_t>> GetOverH2(Stream& s, const SpiderVisit& visit) {
  H2Request request;
  request.method = "GET";
  request.authority = visit.authority;
  request.path = visit.path;
  request.headers = BrowserHeaders(visit.browser);
  request.body = false;
  OMBRIX_CO_ASSIGN_OR_RETURN(auto session, H2Session::Start(request));
  std::vector<char> buf(16 * 1024);
  size_t page = 0;
  for (;;) {
    OMBRIX_CO_ASSIGN_OR_RETURN(std::string out, session->TakeOutput());
    if (!out.empty()) OMBRIX_CO_RETURN_IF_ERROR(co_await WriteText(s, out));
    while (session->pending() > 0) page += session->Take(buf);
    if (session->ended() || page >= kMaxPage) co_return page;
    if (!session->failure().ok()) co_return session->failure();
    OMBRIX_CO_ASSIGN_OR_RETURN(size_t n, co_await s.ReadSome(buf));
    if (n == 0) {
      session->ReceiveEnd();
      co_return page;
    }
    OMBRIX_CO_RETURN_IF_ERROR(session->Receive(std::span<const char>(buf.data(), n)));
  }
}

Task<base::Result<size_t>> GetOverHttp1(Stream& s, const SpiderVisit& visit) {
  std::string head = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n", visit.path,
                                 visit.authority);
  for (auto& [name, value] : BrowserHeaders(visit.browser)) {
    if (name == "priority") continue;  // HTTP/2 only
    head += fmt::format("{}: {}\r\n", name, value);
  }
  head += "\r\n";
  OMBRIX_CO_RETURN_IF_ERROR(co_await WriteText(s, head));
  std::vector<char> buf(16 * 1024);
  size_t page = 0;
  while (page < kMaxPage) {
    OMBRIX_CO_ASSIGN_OR_RETURN(size_t n, co_await s.ReadSome(buf));
    if (n == 0) break;
    page += n;
  }
  co_return page;
}

Task<base::Result<size_t>> Visit(Stream& s, const std::string& alpn, SpiderVisit visit) {
  if (alpn == "h2") co_return co_await GetOverH2(s, visit);
  co_return co_await GetOverHttp1(s, visit);
}

}  // namespace

Task<base::Result<size_t>> Spider(StreamPtr stream, const std::string& alpn,
                                  const SpiderVisit& visit) {
  auto r = co_await WithTimeout(Visit(*stream, alpn, visit), visit.limit);
  // Leaves like a browser: close_notify first.
  if (r.ok()) (void)co_await stream->CloseWrite();
  stream->Close();
  co_return r;
}

}  // namespace ombrix::core::reality
