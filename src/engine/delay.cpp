/*
 * Measures how long a URL takes to answer through a proxy configuration. Delay starts a temporary
 * core instance and a loopback relay whose far end that instance dials, then lets curl make one
 * GET through the relay. The result runs from just before the transfer to the end of the final
 * response head, so starting the core is not counted. One deadline, the earlier of the timeout and
 * the parent's, bounds both dial and transfer. Fetch carries the state that curl's callbacks share
 * with Delay.
 */
#include <curl/curl.h>
#include <fmt/format.h>

#include <mutex>
#include <optional>

#include "base/quote.h"
#include "engine/engine.h"
#include "engine/relay.h"
#include "engine/trim.h"

namespace ombrix::engine {
namespace {

using Clock = std::chrono::steady_clock;

const base::Error& ErrTimeout = base::Sentinel("timeout");

// Global set-up is not thread-safe in every libcurl build, so one caller runs it while concurrent
// callers wait for it to finish.
void InitCurl() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Target {
  std::string host;  // without brackets
  uint16_t port = 0;
};

base::Result<Target> ParseTarget(const std::string& url) {
  CURLU* u = curl_url();
  if (u == nullptr) return base::Error::New("out of memory");
  Target t;
  base::Error err;
  if (CURLUcode rc = curl_url_set(u, CURLUPART_URL, url.c_str(), 0); rc != CURLUE_OK) {
    err = base::Errorf("parse {}: {}", base::Quote(url), curl_url_strerror(rc));
  } else {
    char* host = nullptr;
    char* port = nullptr;
    curl_url_get(u, CURLUPART_HOST, &host, 0);
    // With this flag a URL that names no port yields its scheme's default, 443 for https.
    curl_url_get(u, CURLUPART_PORT, &port, CURLU_DEFAULT_PORT);
    if (host == nullptr || port == nullptr) {
      err = base::Errorf("parse {}: no host", base::Quote(url));
    } else {
      t.host = host;
      t.port = uint16_t(std::atoi(port));
      // An IPv6 host arrives in brackets: "[::1]" becomes "::1".
      if (t.host.size() > 1 && t.host.front() == '[') {
        t.host = t.host.substr(1, t.host.size() - 2);
      }
    }
    curl_free(host);
    curl_free(port);
  }
  curl_url_cleanup(u);
  if (!err.ok()) return err;
  return t;
}

// One GET; the transfer ends at the first body byte.
struct Fetch {
  const base::Context* ctx;
  Relay* relay;
  std::optional<Clock::time_point> answered{};  // when the final response head arrived
  long status = 0;

  // The client socket is bound first so that the relay serves this socket and no other.
  static curl_socket_t Open(void* self, curlsocktype, curl_sockaddr*) {
    uint16_t port = 0;
    int fd = BoundLoopbackSocket(port);
    // curl connects only after this callback returns, so the relay learns the port before the
    // connection arrives.
    if (fd >= 0) static_cast<Fetch*>(self)->relay->ExpectPeer(port);
    return fd < 0 ? CURL_SOCKET_BAD : fd;
  }
  // curl passes one header line per call, the closing blank line included. An interim head such as
  // 103 sets a status below 200, so its blank line is not taken for the answer; the final head
  // then overwrites the status.
  static size_t Header(char* data, size_t size, size_t n, void* self) {
    auto* f = static_cast<Fetch*>(self);
    std::string_view line(data, size * n);
    if (line.starts_with("HTTP/")) {
      auto sp = line.find(' ');
      // "HTTP/1.1 204 No Content" gives 204, the three characters after the first space.
      f->status =
          sp == std::string_view::npos ? 0 : std::atol(std::string(line.substr(sp + 1, 3)).c_str());
    } else if ((line == "\r\n" || line == "\n") && f->status >= 200) {
      f->answered = Clock::now();
    }
    return size * n;
  }
  // Taking fewer bytes than offered makes curl stop with CURLE_WRITE_ERROR, which Delay accepts
  // once the head has arrived.
  static size_t Body(char*, size_t, size_t, void*) { return 0; }  // close without reading
  static int Progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    // A non-zero result makes curl abort the transfer, which is how a cancelled context ends it.
    return static_cast<Fetch*>(self)->ctx->Done() ? 1 : 0;
  }
};

}  // namespace

base::Result<std::chrono::nanoseconds> Delay(const base::Context& parent, std::string_view config,
                                             const std::string& url,
                                             std::chrono::nanoseconds timeout) {
  auto started = core::Instance::Start(config);
  if (!started.ok()) return Trim(started.error());
  std::unique_ptr<core::Instance> instance = std::move(*started);
  // Declared after the instance, so it is destroyed first and closes the core on each way out
  // while the instance still exists.
  struct Closer {
    core::Instance* in;
    ~Closer() { (void)in->Close(); }
  } closer{instance.get()};

  // The time limit is kept here rather than in the context: curl and the dial enforce it, and
  // the context only has to end a dial that is still under way.
  Clock::time_point deadline = Clock::now() + timeout;
  if (auto d = parent.Deadline()) deadline = std::min(deadline, *d);
  auto [ctx, cancel] = parent.WithCancel();

  OMBRIX_ASSIGN_OR_RETURN(auto target, ParseTarget(url));

  // curl speaks HTTP and TLS to a loopback relay whose other end the core dials.
  auto relay = Relay::Start([&]() -> base::Result<core::Conn> {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A deadline already past still gives the dial a positive limit of 1 ms.
    return instance->Dial(ctx, target.host, target.port,
                          std::max(left, std::chrono::milliseconds(1)));
  });
  if (!relay.ok()) return relay.error();

  InitCurl();
  CURL* curl = curl_easy_init();
  if (curl == nullptr) return base::Error::New("out of memory");
  Fetch f{&ctx, relay->get()};
  // The empty host and port on the left match every request, so curl connects to the relay while
  // the Host header and the TLS name stay those of the URL.
  curl_slist* connect_to =
      curl_slist_append(nullptr, fmt::format("::127.0.0.1:{}", (*relay)->Port()).c_str());
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_CONNECT_TO, connect_to);
  curl_easy_setopt(curl, CURLOPT_PROXY, "");
  // Keeps curl from using signals, which do not suit a process with several threads.
  curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(curl, CURLOPT_FORBID_REUSE, 1L);
  // Zero would mean no time limit to curl, hence the minimum of 1.
  curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, long(std::max<int64_t>(1, left.count())));
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETFUNCTION, &Fetch::Open);
  curl_easy_setopt(curl, CURLOPT_OPENSOCKETDATA, &f);
  curl_easy_setopt(curl, CURLOPT_HEADERFUNCTION, &Fetch::Header);
  curl_easy_setopt(curl, CURLOPT_HEADERDATA, &f);
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Fetch::Body);
  // curl calls the progress function only when this option is off.
  curl_easy_setopt(curl, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(curl, CURLOPT_XFERINFOFUNCTION, &Fetch::Progress);
  curl_easy_setopt(curl, CURLOPT_XFERINFODATA, &f);

  Clock::time_point sent = Clock::now();
  CURLcode rc = curl_easy_perform(curl);
  Clock::time_point finished = Clock::now();
  long code = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &code);
  curl_easy_cleanup(curl);
  curl_slist_free_all(connect_to);
  cancel();  // ends a dial still under way, so the relay can stop
  // Taken before the reset, which destroys the relay that reports it.
  base::Error dial_err = (*relay)->DialError();
  relay->reset();

  bool headed = f.answered.has_value() && code != 0;
  // A write error after a complete head is the stop that Body asks for, not a failure.
  if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && headed)) {
    bool expired = finished >= deadline || parent.Err().Is(base::ErrDeadlineExceeded) ||
                   rc == CURLE_OPERATION_TIMEDOUT;
    // The caller's own cancellation outranks a timeout, and a timeout outranks the dial error.
    if (expired && !parent.Err().Is(base::ErrCanceled)) return ErrTimeout;
    if (parent.Done()) return parent.Err();
    if (!dial_err.ok()) return Trim(dial_err);
    return Trim(base::Errorf("Get {}: {}", base::Quote(url), curl_easy_strerror(rc)));
  }
  if (code >= 400) return base::Errorf("HTTP {}", code);
  // If no head was recorded, the end of the transfer is used instead.
  return std::chrono::nanoseconds(f.answered.value_or(finished) - sent);
}

}  // namespace ombrix::engine
