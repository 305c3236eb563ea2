/*
 * Performs one HTTP request per call on a fresh libcurl easy handle, blocking until the answer is
 * complete, cut off or failed. Do keeps the running state in a Transfer on its stack, and curl
 * hands its address back to the callbacks: OnHeader collects the header lines, OnBody stores or
 * forwards the body, OnProgress watches the context. OnBody stops a transfer by returning 0, both
 * for a full limit and for a failing sink, so Do tells these apart from real failures afterwards.
 * What remains goes through TransportError.
 */
#include "http/client.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <strings.h>

#include <algorithm>
#include <memory>
#include <mutex>

#include "base/strings.h"
#include "ombrix/build_settings.h"

namespace ombrix::http {
namespace {

struct Transfer {
  const base::Context* ctx = nullptr;
  size_t limit = 0;
  Response response;
  CURL* curl = nullptr;
  const Request* request = nullptr;
  size_t received = 0;  // body bytes handed to the request's sink
  // Kept here because a curl callback can only return a byte count; Do picks the error up after
  // the transfer.
  base::Error sink_failure;
};

// A non-zero return makes curl abort the transfer. Curl also calls this while no data flows, so a
// cancelled context ends a stalled transfer too.
int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(p)->ctx->Done() ? 1 : 0;
}

size_t OnBody(char* data, size_t, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  if (t->request->sink) {
    // received never passes limit, so the subtraction cannot wrap. With a limit of 10, 8 bytes
    // received and a piece of 5, the sink gets 2 bytes and the transfer stops as truncated. A body
    // of exactly 10 bytes is not truncated.
    size_t take = std::min(n, t->limit - t->received);
    long status = 0;
    curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
    if (take > 0) {
      t->sink_failure = t->request->sink(status, std::string_view(data, take));
      if (!t->sink_failure.ok()) return 0;
    }
    t->received += take;
    if (take < n) {
      t->response.truncated = true;
      return 0;
    }
    return n;
  }
  size_t room = t->limit - t->response.body.size();
  if (n > room) {
    t->response.body.append(data, room);
    t->response.truncated = true;
    return 0;  // stops the transfer; the cut body is the answer
  }
  t->response.body.append(data, n);
  return n;
}

size_t OnHeader(char* data, size_t, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  std::string_view line(data, n);
  if (line.rfind("HTTP/", 0) == 0) {
    t->response.headers.clear();  // a new answer after a redirect or a 100 Continue
    return n;
  }
  size_t colon = line.find(':');
  // The blank line that ends a header block has no colon and is skipped here.
  if (colon != std::string_view::npos) {
    t->response.headers.emplace_back(std::string(base::Trim(line.substr(0, colon), " \t\r\n")),
                                     std::string(base::Trim(line.substr(colon + 1), " \t\r\n")));
  }
  return n;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;
using List = std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)>;

// Global initialization must happen once, before any handle exists; call_once makes parallel first
// requests wait for it. The result is null when curl cannot create a handle.
Easy NewEasy() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return Easy(curl_easy_init(), &curl_easy_cleanup);
}

bool IsHttps(const std::string& url) { return url.rfind("https://", 0) == 0; }

base::Error TransportError(const base::Context& ctx, const std::string& url, CURLcode code,
                           const char* errbuf) {
  // Checked first: an abort from OnProgress reaches curl as a mere callback abort, and the context
  // knows the real reason.
  if (ctx.Done()) {
    return base::Error::WithPayload(fmt::format("{}: {}", url, ctx.Err().text()),
                                    TransportFailure{}, ctx.Err());
  }
  // curl's own timer may run out a moment before the context notices its deadline.
  auto deadline = ctx.Deadline();
  if (code == CURLE_OPERATION_TIMEDOUT && deadline && base::Context::Clock::now() >= *deadline) {
    return base::Error::WithPayload(fmt::format("{}: {}", url, base::ErrDeadlineExceeded.text()),
                                    TransportFailure{}, base::ErrDeadlineExceeded);
  }
  // Curl does not fill the buffer for every failure; the generic text for the code stands in then.
  std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
  return base::Error::WithPayload(fmt::format("{}: {}", url, detail), TransportFailure{});
}

}  // namespace

std::string Response::Header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    // The sizes are compared first, since strncasecmp over a prefix would let "Content-Type-X"
    // match "Content-Type".
    if (key.size() == name.size() && ::strncasecmp(key.data(), name.data(), key.size()) == 0) {
      return value;
    }
  }
  return {};
}

base::Result<Response> Client::Do(const base::Context& ctx, const Request& req) const {
  const std::string& url = req.url;
  if (ctx.Done()) {
    return base::Error::WithPayload(fmt::format("{}: {}", url, ctx.Err().text()),
                                    TransportFailure{}, ctx.Err());
  }
  Easy easy = NewEasy();
  if (!easy) return base::Errorf("{}: cannot start a transfer", url);
  CURL* c = easy.get();
  // The values follow the field order of Transfer. Curl keeps the addresses of this object and of
  // errbuf, so both must stay in place while the transfer runs.
  Transfer t{&ctx, req.limit, {}, c, &req, 0, {}};
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string ua =
      user_agent.empty() ? fmt::format("OmbrixConnect/{}", settings::kVersion) : user_agent;

  // A request that began on https stays on https through its redirects; plain http is only
  // spoken when the caller asked for it.
  const char* protocols = IsHttps(url) ? "https" : "http,https";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, ca_file.c_str());
  // Keeps curl from using signals for time-outs, which are process-wide and unfit for a program
  // with threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, ua.c_str());
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Curl calls OnProgress only when progress reporting is switched on, which this 0 does.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &t);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, req.follow_redirects ? 1L : 0L);
  curl_easy_setopt(c, CURLOPT_MAXREDIRS, 10L);

  if (req.method == "HEAD") {
    // Tells curl that no body follows; with just the method name changed it would wait for one.
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else if (req.method != "GET" || !req.body.empty()) {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    // Curl does not copy this buffer, so req.body must live until the transfer ends. The explicit
    // size lets the body contain zero bytes. Setting the fields implies POST, and the custom
    // method above replaces that name on the wire.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  // Takes back the POST mode set just above, so a DELETE without a body goes out without body
  // headers. The custom method name stays in force.
  if (req.method == "DELETE" && req.body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
    curl_easy_setopt(c, CURLOPT_POST, 0L);
  }

  List headers(nullptr, &curl_slist_free_all);
  bool has_expect = false;
  for (const auto& [name, value] : req.headers) {
    if (::strcasecmp(name.c_str(), "Expect") == 0) has_expect = true;
    std::string line = name + ": " + value;
    // Appending to a non-empty list returns the same head, so ownership is released first;
    // otherwise reset would free the list it was just given.
    headers.reset(curl_slist_append(headers.release(), line.c_str()));
  }
  // Bodies are small; waiting for "100 Continue" only adds a round trip.
  if (!has_expect) headers.reset(curl_slist_append(headers.release(), "Expect:"));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers.get());

  std::chrono::milliseconds limit = timeout;
  if (auto deadline = ctx.Deadline()) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Context::Clock::now());
    // Zero means "no limit" to curl, so a deadline already passed becomes 1 ms. With a timeout of
    // 5000 ms and 1200 ms left, the limit is 1200; with a timeout of 0, what is left counts alone.
    left = std::max(left, std::chrono::milliseconds(1));
    if (limit.count() == 0 || left < limit) limit = left;
  }
  if (limit.count() > 0) curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(limit.count()));

  CURLcode code = curl_easy_perform(c);
  // Comes before the code check, because a failing sink also shows up as a write error.
  if (!t.sink_failure.ok()) return t.sink_failure;
  // A write error with truncated set is OnBody's own stop at the limit, so it counts as success.
  if (code != CURLE_OK && !(code == CURLE_WRITE_ERROR && t.response.truncated)) {
    return TransportError(ctx, url, code, errbuf);
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &t.response.status);
  char* location = nullptr;
  curl_easy_getinfo(c, CURLINFO_REDIRECT_URL, &location);
  // The string belongs to the easy handle, so it is copied before the handle goes.
  if (location != nullptr) t.response.location = location;
  return std::move(t.response);
}

}  // namespace ombrix::http
