// The local API: routes under /v1, the peer guard, and failures turned into Problem answers.
#include <charconv>

#include "base/json.h"
#include "daemon/daemon.h"
#include "daemon/failures.h"
#include "daemon/status_answers.h"
#include "ipc/peer.h"

namespace ombrix::daemon {

using namespace std::chrono_literals;

namespace {

// The connection key: every request context carries the peer of its connection under it.
constexpr const char* kConnKey = "ombrix.daemon.conn";
constexpr auto kLongPoll = 25s;

ipc::HttpResponse JSON(int status, const base::Json& body) {
  return {status, "application/json; charset=utf-8", base::Compact(body)};
}

ipc::HttpResponse problem(const base::Error& err) {
  ipc::Problem p;
  if (const auto* carried = err.As<ipc::Problem>()) {
    p = *carried;
  } else {
    auto [code, message] = describe(err);
    p = {code, message};
  }
  return JSON(ipc::HTTPStatus(p.Code), ipc::ToJson(p));
}

ipc::HttpResponse reply(const base::Error& err) {
  return err.ok() ? ipc::HttpResponse{204, "", ""} : problem(err);
}

ipc::HttpResponse NotFound() { return {404, "text/plain; charset=utf-8", "404 page not found\n"}; }

// A plain unsigned decimal number; anything else (a sign, a blank, letters, overflow) is not.
std::optional<uint64_t> ParseAfter(const std::string& text) {
  uint64_t v = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, v);
  if (text.empty() || ec != std::errc() || ptr != end || text[0] == '-') return std::nullopt;
  return v;
}

// Decodes a request body; a body that does not decode is the invalid_json problem.
base::Result<base::Json> BindJSON(const ipc::HttpRequest& req) {
  auto j = base::ParseJson(req.body);
  if (!j.ok()) {
    return ipc::AsError(ipc::Problem{std::string(ipc::code::InvalidJSON), j.error().text()});
  }
  return j;
}

base::Error InvalidJSON(const base::Error& complaint) {
  return ipc::AsError(ipc::Problem{std::string(ipc::code::InvalidJSON), complaint.text()});
}

// A body that decodes but is not a JSON object, such as [], 5, "x" or null.
base::Error NotAnObject(const base::Json& body, std::string_view type) {
  return InvalidJSON(
      base::Errorf("json: cannot unmarshal {} into value of type {}", body.type_name(), type));
}

const ipc::Peer* ConnectionPeer(const base::Context& ctx) {
  const std::any* v = ctx.Value(kConnKey);
  return v ? std::any_cast<ipc::Peer>(v) : nullptr;
}

// The guard: the peer of the connection may use the API. It runs when a connection is
// accepted, and again for every request, since a login session can end while its
// connection stays open.
bool allowed(const ipc::Peer* peer) { return peer != nullptr && ipc::PeerAllowed(*peer); }

ipc::HttpResponse Forbidden() { return problem(ipc::AsError(ipc::Fixed(ipc::code::Forbidden))); }

// Every connection counts among those of its user, except root's: the administrator is never
// turned away. A connection whose peer cannot be told counts among one shared set.
ipc::Admission Admit(const base::Context& parent, int fd) {
  ipc::Admission a(parent);
  auto peer = ipc::PeerOf(fd);
  if (peer.ok()) {
    a.context = parent.WithValue(kConnKey, *peer);
    if (peer->uid != 0) a.peer = peer->uid;
  } else {
    a.peer = UINT64_MAX;
  }
  if (!allowed(peer.ok() ? &*peer : nullptr)) a.refusal = Forbidden();
  return a;
}

}  // namespace

ipc::HttpServer::Handler Daemon::Handler() {
  std::weak_ptr<Daemon> weak = shared_from_this();
  auto status = std::make_shared<StatusAnswers>(weak, kLongPoll);
  return [weak, status](const std::shared_ptr<ipc::Exchange>& ex) {
    auto d = weak.lock();
    if (!d) return ex->Reply({503, "", ""});
    if (!allowed(ConnectionPeer(ex->context()))) return ex->Reply(Forbidden());

    const ipc::HttpRequest& req = ex->request();
    const std::string& m = req.method;
    const std::string& path = req.path;
    auto blocking = [&](auto work) { ex->Blocking([d, ex, work] { ex->Reply(work(*d, *ex)); }); };

    if (m == "GET" && path == "/v1/status") {
      auto it = req.query.find("after");
      std::optional<uint64_t> after;
      if (it != req.query.end()) after = ParseAfter(it->second);
      return status->Serve(ex, after);
    }
    if (m == "POST" && path == "/v1/login") {
      return blocking([](Daemon& d, ipc::Exchange& ex) {
        auto url = d.BeginLogin(ex.context());
        return url.ok() ? JSON(200, base::Json{{"url", *url}}) : problem(url.error());
      });
    }
    if (m == "DELETE" && path == "/v1/login") {
      return blocking([](Daemon& d, ipc::Exchange&) {
        d.CancelLogin();
        return reply({});
      });
    }
    if (m == "POST" && path == "/v1/login/paste") {
      return blocking([](Daemon& d, ipc::Exchange& ex) {
        auto body = BindJSON(ex.request());
        if (!body.ok()) return problem(body.error());
        if (!body->is_object()) return problem(NotAnObject(*body, "PasteRequest"));
        auto address = base::GetString(*body, "address");
        if (!address.ok()) return problem(InvalidJSON(address.error()));
        return reply(d.PasteLogin(ex.context(), address->value_or("")));
      });
    }
    if (m == "POST" && path == "/v1/logout") {
      auto it = req.query.find("forget");
      bool forget = it != req.query.end() && it->second == "true";
      return blocking(
          [forget](Daemon& d, ipc::Exchange& ex) { return reply(d.Logout(ex.context(), forget)); });
    }
    if (m == "POST" && path == "/v1/connect") {
      return blocking([](Daemon& d, ipc::Exchange& ex) {
        return reply(d.connect(ex.context().Detached(), false));
      });
    }
    if (m == "POST" && path == "/v1/disconnect") {
      return blocking([](Daemon& d, ipc::Exchange&) { return reply(d.Disconnect()); });
    }
    if (m == "POST" && path == "/v1/refresh") {
      return blocking(
          [](Daemon& d, ipc::Exchange& ex) { return reply(d.Refresh(ex.context().Detached())); });
    }
    if (m == "POST" && path == "/v1/update/check") {
      return blocking(
          [](Daemon& d, ipc::Exchange& ex) { return reply(d.CheckUpdate(ex.context())); });
    }
    if (m == "POST" && path == "/v1/update/install") {
      return blocking([](Daemon& d, ipc::Exchange&) { return reply(d.InstallUpdate()); });
    }
    if (m == "PUT" && path == "/v1/settings") {
      return blocking([](Daemon& d, ipc::Exchange& ex) {
        auto body = BindJSON(ex.request());
        if (!body.ok()) return problem(body.error());
        auto settings = ipc::SettingsFromJson(*body);
        if (!settings.ok()) return problem(InvalidJSON(settings.error()));
        return reply(d.Update(settings->Selected, settings->AutoConnect, settings->Routing));
      });
    }
    ex->Reply(NotFound());
  };
}

base::Error Daemon::Serve(const base::Context& ctx, ipc::Listener listener) {
  ipc::HttpServer::Options options;
  options.admit = Admit;
  ipc::HttpServer server(Handler(), options);
  return server.Serve(ctx, std::move(listener));
}

}  // namespace ombrix::daemon
