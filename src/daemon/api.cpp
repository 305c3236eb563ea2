// The local API: routes under /v1, the peer guard, and failures turned into Problem answers.
#include <charconv>

#include "base/json.h"
#include "daemon/daemon.h"
#include "daemon/failures.h"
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

bool allowed(const ipc::Exchange& ex) {
  const std::any* v = ex.context().Value(kConnKey);
  const auto* peer = v ? std::any_cast<ipc::Peer>(v) : nullptr;
  return peer != nullptr && ipc::PeerAllowed(*peer);
}

}  // namespace

ipc::HttpServer::Handler Daemon::Handler() {
  std::weak_ptr<Daemon> weak = shared_from_this();
  return [weak](const std::shared_ptr<ipc::Exchange>& ex) {
    auto d = weak.lock();
    if (!d) return ex->Reply({503, "", ""});
    if (!allowed(*ex)) return ex->Reply(problem(ipc::AsError(ipc::Fixed(ipc::code::Forbidden))));

    const ipc::HttpRequest& req = ex->request();
    const std::string& m = req.method;
    const std::string& path = req.path;
    auto blocking = [&](auto work) { ex->Blocking([d, ex, work] { ex->Reply(work(*d, *ex)); }); };

    if (m == "GET" && path == "/v1/status") {
      auto it = req.query.find("after");
      std::optional<uint64_t> after;
      if (it != req.query.end()) after = ParseAfter(it->second);
      auto [version, changed] = d->Changes();
      if (!after || *after < version) return ex->Reply(JSON(200, ToJson(d->Status())));
      return ex->WaitThen(changed, kLongPoll,
                          [d, ex] { ex->Reply(JSON(200, ToJson(d->Status()))); });
    }
    if (m == "POST" && path == "/v1/login") {
      return blocking([](Daemon& d, ipc::Exchange& ex) {
        auto url = d.BeginLogin(ex.context());
        return url.ok() ? JSON(200, base::Json{{"url", *url}}) : problem(url.error());
      });
    }
    if (m == "DELETE" && path == "/v1/login") {
      d->CancelLogin();
      return ex->Reply(reply({}));
    }
    if (m == "POST" && path == "/v1/login/paste") {
      return blocking([](Daemon& d, ipc::Exchange& ex) {
        auto body = BindJSON(ex.request());
        if (!body.ok()) return problem(body.error());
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
  options.on_connect = [](const base::Context& parent, int fd) {
    auto peer = ipc::PeerOf(fd);
    return peer.ok() ? parent.WithValue(kConnKey, *peer) : parent;
  };
  ipc::HttpServer server(Handler(), options);
  return server.Serve(ctx, std::move(listener));
}

}  // namespace ombrix::daemon
