/*
 * Runs single HEAD and GET requests on libcurl, blocking the caller. Both set up a fresh handle
 * and a Transfer, let Prepare set the common options, and perform the request; meanwhile curl
 * calls OnProgress and OnBody with that Transfer. The callbacks can only stop a transfer, so the
 * reason is left in the Transfer's flags or in the context and turned into a result afterwards. An
 * HTTP status other than 200 is not an error here: it comes back in the answer for the caller to
 * judge.
 */
#include "routing/http.h"

#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>

#include "ombrix/build_settings.h"

namespace ombrix::routing {
namespace {

// Lives on the stack of Head or Get and is reached by curl through a raw pointer, so it must last
// until the transfer ends. `curl` is borrowed from the Easy beside it.
struct Transfer {
  const base::Context* ctx = nullptr;
  CURL* curl = nullptr;
  size_t limit = 0;
  bool too_large = false;
  bool bad_status = false;
  std::string body;
};

int OnProgress(void* p, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // Nonzero makes curl abort, which is how a cancelled context ends a running transfer.
  return static_cast<Transfer*>(p)->ctx->Done() ? 1 : 0;
}

// Returning fewer than `n` bytes makes curl fail with a write error. The unnamed size argument is
// 1 by curl's contract, so `n` is the byte count.
size_t OnBody(char* data, size_t, size_t n, void* p) {
  auto* t = static_cast<Transfer*>(p);
  long status = 0;
  curl_easy_getinfo(t->curl, CURLINFO_RESPONSE_CODE, &status);
  if (status != 200) {
    t->bad_status = true;
    return 0;  // stops the transfer
  }
  // Checked before appending, so the body does not outgrow the limit: with 4000 of 4096 bytes
  // held, 96 more fit and 97 stop the transfer.
  if (t->body.size() + n > t->limit) {
    t->too_large = true;
    return 0;  // stops the transfer
  }
  t->body.append(data, n);
  return n;
}

using Easy = std::unique_ptr<CURL, decltype(&curl_easy_cleanup)>;

Easy NewEasy() {
  static std::once_flag once;
  // Concurrent first callers wait here until curl's global setup is done. The handle may still be
  // null, which the callers check.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  return Easy(curl_easy_init(), &curl_easy_cleanup);
}

bool IsHttps(const std::string& url) { return url.rfind("https://", 0) == 0; }

// Options every request shares. A download that began on https stays on https through its
// redirects; plain http is only ever spoken when the caller asked for it.
void Prepare(CURL* c, Transfer& t, const std::string& url, const HttpClient& client,
             const std::string& user_agent, char* errbuf) {
  const char* protocols = IsHttps(url) ? "https" : "http,https";
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_REDIR_PROTOCOLS_STR, protocols);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!client.ca_file.empty()) curl_easy_setopt(c, CURLOPT_CAINFO, client.ca_file.c_str());
  // Keeps curl from using signals for timeouts, which would disturb a process with several
  // threads.
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_USERAGENT, user_agent.c_str());
  // curl keeps this pointer without copying the buffer, so it must stay valid while the transfer
  // runs.
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // Progress reporting is off by default, and without this curl would not call OnProgress.
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &t);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &t);
  if (auto deadline = t.ctx->Deadline()) {
    auto left =
        std::chrono::ceil<std::chrono::milliseconds>(*deadline - base::Context::Clock::now());
    // curl takes 0 as no timeout at all, so the time left is rounded up and kept at 1 or more: 0.4
    // ms gives 1, and so does a deadline already past.
    curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left.count(), 1)));
  }
}

// The transport's failure, or the context's reason when it ended first.
base::Error TransportError(const Transfer& t, const std::string& url, CURLcode code,
                           const char* errbuf) {
  // Comes first because an abort by OnProgress would otherwise read as a plain curl failure.
  if (t.ctx->Done()) return base::Error::Wrap(url, t.ctx->Err());
  // curl's own timer may run out a moment before the context notices its deadline.
  auto deadline = t.ctx->Deadline();
  if (code == CURLE_OPERATION_TIMEDOUT && deadline && base::Context::Clock::now() >= *deadline) {
    return base::Error::Wrap(url, base::ErrDeadlineExceeded);
  }
  // curl does not fill the buffer for every failure; the code's general text stands in then.
  std::string detail = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(code);
  return base::Errorf("{}: {}", url, detail);
}

}  // namespace

base::Result<HttpAnswer> HttpClient::Head(const base::Context& ctx, const std::string& url) const {
  if (ctx.Done()) return base::Error::Wrap(url, ctx.Err());
  Easy easy = NewEasy();
  if (!easy) return base::Errorf("{}: cannot start a transfer", url);
  Transfer t{&ctx, easy.get(), 0, false, false, {}};
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string ua =
      user_agent.empty() ? fmt::format("OmbrixConnect/{}", settings::kVersion) : user_agent;
  Prepare(easy.get(), t, url, *this, ua, errbuf);
  curl_easy_setopt(easy.get(), CURLOPT_NOBODY, 1L);
  // The redirect itself is the answer wanted, so it is reported and not followed.
  curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 0L);
  CURLcode code = curl_easy_perform(easy.get());
  if (code != CURLE_OK) return TransportError(t, url, code, errbuf);

  HttpAnswer answer;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  char* location = nullptr;
  // The absolute address curl would have gone to, or null without a redirect. The string belongs
  // to the handle, so it is copied before the handle is freed.
  curl_easy_getinfo(easy.get(), CURLINFO_REDIRECT_URL, &location);
  if (location != nullptr) answer.location = location;
  return answer;
}

base::Result<HttpAnswer> HttpClient::Get(const base::Context& ctx, const std::string& url,
                                         size_t limit) const {
  if (ctx.Done()) return base::Error::Wrap(url, ctx.Err());
  Easy easy = NewEasy();
  if (!easy) return base::Errorf("{}: cannot start a transfer", url);
  Transfer t{&ctx, easy.get(), limit, false, false, {}};
  char errbuf[CURL_ERROR_SIZE] = {};
  std::string ua =
      user_agent.empty() ? fmt::format("OmbrixConnect/{}", settings::kVersion) : user_agent;
  Prepare(easy.get(), t, url, *this, ua, errbuf);
  curl_easy_setopt(easy.get(), CURLOPT_FOLLOWLOCATION, 1L);
  // One redirect more makes curl fail, which also ends a loop of redirects.
  curl_easy_setopt(easy.get(), CURLOPT_MAXREDIRS, 10L);
  CURLcode code = curl_easy_perform(easy.get());

  HttpAnswer answer;
  curl_easy_getinfo(easy.get(), CURLINFO_RESPONSE_CODE, &answer.status);
  // The flags go before `code`, because a stop by OnBody also shows up there as a write error and
  // would hide the real reason.
  if (t.too_large) return base::Errorf("{}: too large", url);
  // The answer carries the status and no body. An error response without a body does not reach
  // OnBody and ends the same way below.
  if (t.bad_status) return answer;
  if (code != CURLE_OK) return TransportError(t, url, code, errbuf);
  answer.body = std::move(t.body);
  return answer;
}

}  // namespace ombrix::routing
