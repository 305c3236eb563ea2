// connect rules: the list, and edits that read the routing from the status, change it and
// send the whole record back; the service validates it and its complaint is shown as is.
#include "base/json_full.h"
#include "command.h"
#include "edits.h"
#include "views.h"

namespace ombrix::connect {
namespace {

bool KnownAction(const std::string& a) { return a == "proxy" || a == "direct" || a == "block"; }

// Returns kOK, which is 0, when the number is good, so callers can write `if (int bad =
// Position(...)) return bad;`. `n` is set only in that case. The upper bound is not checked here,
// because the rules have not been read yet; RemoveRule and MoveRule do that.
int Position(Env& env, const std::string& text, size_t& n) {
  auto p = ParsePosition(text);
  if (!p) return UsageError(env, "Номер правила должен быть целым числом от 1: " + text);
  n = *p;
  return kOK;
}

// Reads the routing, applies `edit` and saves the result; prints the list the service keeps.
template <class Edit>
int Change(Env& env, Edit edit) {
  auto st = env.client.Status(env.ctx);
  if (!st.ok()) return Failed(env, st.error());
  base::Result<ipc::Routing> changed = edit(st->routing);
  // An edit that fails, such as removing rule 9 of 4, ends here before anything is sent.
  if (!changed.ok()) return Failed(env, changed.error());
  ipc::Settings settings;
  settings.routing = std::move(*changed);
  if (auto err = env.client.Update(env.ctx, settings); !err.ok()) return Failed(env, err);
  // The status is read again so that the printed rules come from the service and not from the
  // local copy.
  auto saved = env.client.Status(env.ctx);
  if (!saved.ok()) return Failed(env, saved.error());
  env.out << "Правила сохранены.\n" << RulesView(saved->routing);
  return kOK;
}

int Usage(Env& env, const std::string& what) { return UsageError(env, "Ожидается: " + what); }

}  // namespace

int RulesCommand(Env& env, const Args& args) {
  bool json = false;
  base::FlagSet flags("connect rules");
  flags.Bool("json", &json, "печатать правила в JSON");
  Args rest;
  // Flags are parsed before the subcommand is known, so -json is accepted by the parser everywhere
  // and refused further down for anything but the plain list.
  if (!ParseFlags(env, flags, args, rest)) return kUsage;

  if (rest.empty()) {
    auto st = env.client.Status(env.ctx);
    if (!st.ok()) return Failed(env, st.error());
    env.out << (json ? base::Compact(ipc::ToJson(st->routing)) + "\n" : RulesView(st->routing));
    return kOK;
  }
  if (json) return UsageError(env, "-json бывает только у списка правил");

  const std::string& sub = rest[0];
  // The edits below capture `a` and the parsed numbers by reference. This works because Change
  // runs the edit before it returns, while these locals still exist.
  const Args a(rest.begin() + 1, rest.end());
  if (sub == "add") {
    // The values must arrive as one word, so a list with blanks after its commas needs quotes.
    // Only the number of words is checked here.
    if (a.size() != 3) return Usage(env, "connect rules add ТИП ЗНАЧЕНИЯ ДЕЙСТВИЕ");
    return Change(env, [&](ipc::Routing r) -> base::Result<ipc::Routing> {
      return AddRule(std::move(r), a[0], a[1], a[2]);
    });
  }
  if (sub == "remove") {
    if (a.size() != 1) return Usage(env, "connect rules remove N");
    size_t n = 0;
    if (int bad = Position(env, a[0], n)) return bad;
    return Change(env, [&](ipc::Routing r) { return RemoveRule(std::move(r), n); });
  }
  if (sub == "move") {
    if (a.size() != 2) return Usage(env, "connect rules move N M");
    size_t from = 0, to = 0;
    if (int bad = Position(env, a[0], from)) return bad;
    // Both numbers are parsed before Change is called, so a mistyped one costs no request.
    if (int bad = Position(env, a[1], to)) return bad;
    return Change(env, [&](ipc::Routing r) { return MoveRule(std::move(r), from, to); });
  }
  if (sub == "ru") {
    if (a.size() != 1 || (a[0] != "on" && a[0] != "off"))
      return Usage(env, "connect rules ru on | off");
    bool on = a[0] == "on";
    return Change(env, [&](ipc::Routing r) -> base::Result<ipc::Routing> {
      r.ru = on;
      return r;
    });
  }
  if (sub == "default") {
    // Unlike the action of `rules add`, this one is checked here, and a wrong word gets the usage
    // text without a request.
    if (a.size() != 1 || !KnownAction(a[0])) {
      return Usage(env, "connect rules default proxy | direct | block");
    }
    return Change(env, [&](ipc::Routing r) -> base::Result<ipc::Routing> {
      r.default_action = a[0];
      return r;
    });
  }
  return UsageError(env, "Неизвестная команда правил: " + sub);
}

}  // namespace ombrix::connect
