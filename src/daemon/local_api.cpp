#include "daemon/local_api.h"

#include <charconv>
#include <optional>
#include <string_view>

#include "base/json_full.h"
#include "daemon/daemon.h"
#include "daemon/failures.h"
#include "daemon/status_answers.h"
#include "ipc/peer.h"

namespace ombrix::daemon {

namespace {

// What a route's handler works with.
struct Call {
  Daemon& daemon;
  const std::shared_ptr<ipc::Exchange>& exchange;
  StatusAnswers& status;

  const ipc::HttpRequest& request() const { return exchange->request(); }
  const base::Context& context() const { return exchange->context(); }
};

// A handler gives the answer, or none when it answers by itself later.
using Handle = std::optional<ipc::HttpResponse> (*)(const Call&);

// Inline handlers run on the server's thread and must not wait for the daemon's locks;
// blocking ones get a thread of their own.
enum class Runs { kInline, kBlocking };

struct Route {
  std::string_view method;
  std::string_view path;
  Runs runs;
  Handle handle;
};

std::optional<ipc::HttpResponse> GetStatus(const Call& c);
std::optional<ipc::HttpResponse> BeginLogin(const Call& c);
std::optional<ipc::HttpResponse> CancelLogin(const Call& c);
std::optional<ipc::HttpResponse> PasteLogin(const Call& c);
std::optional<ipc::HttpResponse> Logout(const Call& c);
std::optional<ipc::HttpResponse> Connect(const Call& c);
std::optional<ipc::HttpResponse> Disconnect(const Call& c);
std::optional<ipc::HttpResponse> Refresh(const Call& c);
std::optional<ipc::HttpResponse> CheckUpdate(const Call& c);
std::optional<ipc::HttpResponse> InstallUpdate(const Call& c);
std::optional<ipc::HttpResponse> PutSettings(const Call& c);

// Every route of the local API. Any other method or path is answered 404.
constexpr Route kRoutes[] = {
    {"GET", "/v1/status", Runs::kInline, GetStatus},
    {"POST", "/v1/login", Runs::kBlocking, BeginLogin},
    {"DELETE", "/v1/login", Runs::kBlocking, CancelLogin},
    {"POST", "/v1/login/paste", Runs::kBlocking, PasteLogin},
    {"POST", "/v1/logout", Runs::kBlocking, Logout},
    {"POST", "/v1/connect", Runs::kBlocking, Connect},
    {"POST", "/v1/disconnect", Runs::kBlocking, Disconnect},
    {"POST", "/v1/refresh", Runs::kBlocking, Refresh},
    {"POST", "/v1/update/check", Runs::kBlocking, CheckUpdate},
    {"POST", "/v1/update/install", Runs::kBlocking, InstallUpdate},
    {"PUT", "/v1/settings", Runs::kBlocking, PutSettings},
};

constexpr auto kLongPoll = std::chrono::seconds(25);

ipc::HttpResponse Json(int status, const base::Json& body) {
  return {status, "application/json; charset=utf-8", base::Compact(body)};
}

ipc::HttpResponse ProblemAnswer(const base::Error& err) {
  ipc::Problem p;
  if (const auto* carried = err.As<ipc::Problem>()) {
    p = *carried;
  } else {
    auto [code, message] = Describe(err);
    p = {code, message};
  }
  return Json(ipc::HttpStatus(p.code), ipc::ToJson(p));
}

ipc::HttpResponse Reply(const base::Error& err) {
  return err.ok() ? ipc::HttpResponse{204, "", ""} : ProblemAnswer(err);
}

ipc::HttpResponse NotFound() { return {404, "text/plain; charset=utf-8", "404 page not found\n"}; }

ipc::HttpResponse Forbidden() {
  return ProblemAnswer(ipc::AsError(ipc::Fixed(ipc::code::kForbidden)));
}

// A plain unsigned decimal number; anything else (a sign, a blank, letters, overflow) is not.
std::optional<uint64_t> ParseAfter(const std::string& text) {
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || ptr != end || text[0] == '-') return std::nullopt;
  return v;
}

base::Error InvalidJson(const base::Error& complaint) {
  return ipc::AsError(ipc::Problem{std::string(ipc::code::kInvalidJson), complaint.text()});
}

// Decodes a request body; a body that does not decode is the invalid_json problem.
base::Result<base::Json> BindJson(const ipc::HttpRequest& req) {
  auto j = base::ParseJson(req.body);
  if (!j.ok()) return InvalidJson(j.error());
  return j;
}

// A body that decodes but is not a JSON object, such as [], 5, "x" or null.
base::Error NotAnObject(const base::Json& body, std::string_view type) {
  return InvalidJson(
      base::Errorf("json: cannot unmarshal {} into value of type {}", body.type_name(), type));
}

// The guard: the peer of the connection may use the API. It runs when a connection is
// accepted, and again for every request, since a login session can end while its
// connection stays open.
bool Allowed(const std::optional<ipc::Peer>& peer) {
  return peer.has_value() && ipc::PeerAllowed(*peer);
}

// Every connection counts among those of its user, except root's: the administrator is never
// turned away. A connection whose peer cannot be told counts among one shared set.
ipc::Admission Admit(const base::Context& parent, int fd) {
  ipc::Admission a(parent);
  auto peer = ipc::PeerOf(fd);
  if (peer.ok()) {
    a.peer = *peer;
    if (peer->uid != 0) a.counted_as = peer->uid;
  } else {
    a.counted_as = UINT64_MAX;
  }
  if (!Allowed(a.peer)) a.refusal = Forbidden();
  return a;
}

std::optional<ipc::HttpResponse> GetStatus(const Call& c) {
  const auto& query = c.request().query;
  std::optional<uint64_t> after;
  if (auto it = query.find("after"); it != query.end()) after = ParseAfter(it->second);
  c.status.Serve(c.exchange, after);
  return std::nullopt;
}

std::optional<ipc::HttpResponse> BeginLogin(const Call& c) {
  auto url = c.daemon.BeginLogin(c.context());
  return url.ok() ? Json(200, base::Json{{"url", *url}}) : ProblemAnswer(url.error());
}

std::optional<ipc::HttpResponse> CancelLogin(const Call& c) {
  c.daemon.CancelLogin();
  return Reply({});
}

std::optional<ipc::HttpResponse> PasteLogin(const Call& c) {
  auto body = BindJson(c.request());
  if (!body.ok()) return ProblemAnswer(body.error());
  if (!body->is_object()) return ProblemAnswer(NotAnObject(*body, "PasteRequest"));
  auto address = base::GetString(*body, "address");
  if (!address.ok()) return ProblemAnswer(InvalidJson(address.error()));
  return Reply(c.daemon.PasteLogin(c.context(), address->value_or("")));
}

std::optional<ipc::HttpResponse> Logout(const Call& c) {
  const auto& query = c.request().query;
  auto it = query.find("forget");
  bool forget = it != query.end() && it->second == "true";
  return Reply(c.daemon.Logout(c.context(), forget));
}

// Connecting and refreshing go on when the client hangs up: their outcome lands in the status.
std::optional<ipc::HttpResponse> Connect(const Call& c) {
  return Reply(c.daemon.Connect(c.context().Detached()));
}

std::optional<ipc::HttpResponse> Disconnect(const Call& c) { return Reply(c.daemon.Disconnect()); }

std::optional<ipc::HttpResponse> Refresh(const Call& c) {
  return Reply(c.daemon.Refresh(c.context().Detached()));
}

std::optional<ipc::HttpResponse> CheckUpdate(const Call& c) {
  return Reply(c.daemon.CheckUpdate(c.context()));
}

std::optional<ipc::HttpResponse> InstallUpdate(const Call& c) {
  return Reply(c.daemon.InstallUpdate());
}

std::optional<ipc::HttpResponse> PutSettings(const Call& c) {
  auto body = BindJson(c.request());
  if (!body.ok()) return ProblemAnswer(body.error());
  auto settings = ipc::SettingsFromJson(*body);
  if (!settings.ok()) return ProblemAnswer(InvalidJson(settings.error()));
  return Reply(c.daemon.Update(c.context().Detached(), settings->selected, settings->auto_connect,
                               settings->routing));
}

const Route* FindRoute(const ipc::HttpRequest& req) {
  for (const Route& r : kRoutes) {
    if (r.method == req.method && r.path == req.path) return &r;
  }
  return nullptr;
}

}  // namespace

ipc::HttpServer::Handler LocalApi::Handler() const {
  std::weak_ptr<Daemon> weak = daemon_;
  auto status = std::make_shared<StatusAnswers>(weak, kLongPoll);
  return [weak, status](const std::shared_ptr<ipc::Exchange>& ex) {
    auto d = weak.lock();
    if (!d) return ex->Reply({503, "", ""});
    if (!Allowed(ex->peer())) return ex->Reply(Forbidden());
    const Route* route = FindRoute(ex->request());
    if (route == nullptr) return ex->Reply(NotFound());
    if (route->runs == Runs::kInline) {
      if (auto answer = route->handle({*d, ex, *status})) ex->Reply(std::move(*answer));
      return;
    }
    ex->Blocking([d, ex, status, handle = route->handle] {
      if (auto answer = handle({*d, ex, *status})) ex->Reply(std::move(*answer));
    });
  };
}

base::Error LocalApi::Serve(const base::Context& ctx, ipc::Listener listener) const {
  ipc::HttpServer::Options options;
  options.admit = Admit;
  ipc::HttpServer server(Handler(), options);
  return server.Serve(ctx, std::move(listener));
}

}  // namespace ombrix::daemon
