/*
 * Turns each operation on the local service into one request and its answer into a value or an
 * error. Every operation goes through Client::Do, which serialises the body, calls RoundTrip with
 * the shared idle connections and sorts the outcome: a transport failure, a failure answer or a
 * success. Status and Wait pass their answer on to DecodeStatus, Login picks out one field, and
 * the others drop the body of a success.
 */
#include "ipc/client.h"

#include <fmt/format.h>

#include "base/json_full.h"
#include "ipc/problem.h"
#include "ipc/round_trip.h"
#include "ipc/transport.h"

namespace ombrix::ipc {

const base::Error& ErrNotRunning = base::Sentinel("служба Ombrix Connect не запущена");

namespace {

// A failure answer as a Problem; an answer without a readable one gets the code http_<status>.
base::Error FailureAnswer(const RawAnswer& answer) {
  auto j = base::ParseJson(answer.body);
  if (j.ok()) {
    auto p = ProblemFromJson(*j);
    // Text that is not JSON, JSON that is no Problem and a Problem with an empty message all fall
    // through. A 502 with an HTML page thus becomes code "http_502" with the message "ombrixd:
    // HTTP 502".
    if (p.ok() && !p->message.empty()) return AsError(*p);
  }
  return AsError(Problem{fmt::format("http_{}", answer.status),
                         fmt::format("ombrixd: HTTP {}", answer.status)});
}

base::Result<ipc::Status> DecodeStatus(base::Error err, const base::Json& j) {
  if (!err.ok()) return err;
  return StatusFromJson(j);
}

}  // namespace

Client::Client(std::string socket_path, size_t answer_limit)
    : path_(std::move(socket_path)), answer_limit_(answer_limit), idle_(NewIdleConnections()) {}

Client NewClient() { return Client(PipePath()); }

base::Error Client::Do(const base::Context& ctx, std::string_view method, const std::string& target,
                       const base::Json* body, base::Json* result) const {
  std::string text;
  if (body != nullptr) {
    // Serialising can throw; the exception becomes an error value here, as callers expect failures
    // only in that form.
    try {
      text = body->dump();
    } catch (const base::Json::exception& e) {
      return base::Errorf("json: {}", e.what());
    }
  }
  auto answer = RoundTrip(ctx, *idle_, path_, method, target, text, body != nullptr, answer_limit_);
  if (!answer.ok()) {
    // The context is asked first, so a caller who gave up gets its own reason rather than being
    // told that the service is not running.
    OMBRIX_RETURN_IF_ERROR(ctx.Err());
    return base::Error::WithCause(fmt::format("{} ({})", ErrNotRunning.text(), answer.error()),
                                  ErrNotRunning);
  }
  if (answer->status >= 400) return FailureAnswer(*answer);
  // The body is not even parsed here, so an operation without a result succeeds whatever text
  // comes with it.
  if (result == nullptr) return {};
  // The result is assigned only after a successful parse; on failure the caller's value stays as
  // it was.
  OMBRIX_ASSIGN_OR_RETURN(auto j, base::ParseJson(answer->body));
  *result = std::move(j);
  return {};
}

base::Result<ipc::Status> Client::Status(const base::Context& ctx) const {
  base::Json j;
  // DecodeStatus takes j by reference, so it sees what Do stored although argument order is
  // unspecified; a by-value parameter could copy it while still empty.
  return DecodeStatus(Do(ctx, "GET", "/v1/status", nullptr, &j), j);
}

base::Result<ipc::Status> Client::Wait(const base::Context& ctx, uint64_t after) const {
  base::Json j;
  return DecodeStatus(Do(ctx, "GET", fmt::format("/v1/status?after={}", after), nullptr, &j), j);
}

base::Result<std::string> Client::Login(const base::Context& ctx) const {
  base::Json j;
  OMBRIX_RETURN_IF_ERROR(Do(ctx, "POST", "/v1/login", nullptr, &j));
  OMBRIX_ASSIGN_OR_RETURN(auto url, base::GetString(j, "url"));
  // An answer without "url" gives empty text and not an error, so callers have to check for it.
  return url.value_or("");
}

base::Error Client::CancelLogin(const base::Context& ctx) const {
  return Do(ctx, "DELETE", "/v1/login", nullptr, nullptr);
}

base::Error Client::PasteLogin(const base::Context& ctx, const std::string& address) const {
  // The address travels in the JSON body, so it needs no URL escaping.
  base::Json body{{"address", address}};
  return Do(ctx, "POST", "/v1/login/paste", &body, nullptr);
}

base::Error Client::Logout(const base::Context& ctx, bool forget) const {
  return Do(ctx, "POST", forget ? "/v1/logout?forget=true" : "/v1/logout?forget=false", nullptr,
            nullptr);
}

base::Error Client::Connect(const base::Context& ctx) const {
  return Do(ctx, "POST", "/v1/connect", nullptr, nullptr);
}

base::Error Client::Disconnect(const base::Context& ctx) const {
  return Do(ctx, "POST", "/v1/disconnect", nullptr, nullptr);
}

base::Error Client::Refresh(const base::Context& ctx) const {
  return Do(ctx, "POST", "/v1/refresh", nullptr, nullptr);
}

base::Error Client::CheckUpdate(const base::Context& ctx) const {
  return Do(ctx, "POST", "/v1/update/check", nullptr, nullptr);
}

base::Error Client::InstallUpdate(const base::Context& ctx) const {
  return Do(ctx, "POST", "/v1/update/install", nullptr, nullptr);
}

// Sends the settings record as ToJson writes it; body only has to live until Do has serialised it.
base::Error Client::Update(const base::Context& ctx, const Settings& settings) const {
  base::Json body = ToJson(settings);
  return Do(ctx, "PUT", "/v1/settings", &body, nullptr);
}

}  // namespace ombrix::ipc
