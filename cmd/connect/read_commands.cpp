// The commands that only read the status: status, servers, watch and version.
#include "base/json_full.h"
#include "command.h"
#include "ombrix/build_settings.h"
#include "views.h"

namespace ombrix::connect {
namespace {

// Parses the only flag of a read command, -json, and refuses positional arguments.
bool ReadFlags(Env& env, const Args& args, bool& json) {
  // The flag set is local to the call, and `json` keeps the caller's false unless -json is given.
  // Both refusals print their own message, so callers return kUsage without adding one.
  base::FlagSet flags("connect");
  flags.Bool("json", &json, "печатать записи службы в JSON");
  Args rest;
  if (!ParseFlags(env, flags, args, rest)) return false;
  if (!rest.empty()) {
    UsageError(env, "Лишние аргументы: " + rest[0]);
    return false;
  }
  return true;
}

}  // namespace

int StatusCommand(Env& env, const Args& args) {
  bool json = false;
  if (!ReadFlags(env, args, json)) return kUsage;
  auto st = env.client.Status(env.ctx);
  if (!st.ok()) return Failed(env, st.error());
  env.out << (json ? base::Compact(ipc::ToJson(*st)) + "\n" : StatusView(*st));
  return kOK;
}

int ServersCommand(Env& env, const Args& args) {
  bool json = false;
  if (!ReadFlags(env, args, json)) return kUsage;
  auto st = env.client.Status(env.ctx);
  if (!st.ok()) return Failed(env, st.error());
  if (json) {
    // Starting from an explicit array makes an empty server list print as an empty array.
    base::Json list = base::Json::array();
    for (const ipc::Server& s : st->servers) list.push_back(ipc::ToJson(s));
    env.out << base::Compact(list) << "\n";
  } else {
    env.out << ServersView(*st);
  }
  return kOK;
}

// There is no successful end: after the first record the loop runs until a call to the service
// fails, and that failure gives the exit status.
int WatchCommand(Env& env, const Args& args) {
  bool json = false;
  if (!ReadFlags(env, args, json)) return kUsage;
  auto print = [&](const ipc::Status& s) {
    // std::endl flushes each record, so a program reading from a pipe sees a change at once.
    env.out << (json ? base::Compact(ipc::ToJson(s)) : WatchLine(s, base::Time::Now()))
            << std::endl;
  };
  auto st = env.client.Status(env.ctx);
  if (!st.ok()) return Failed(env, st.error());
  print(*st);
  ipc::Status last = std::move(*st);
  while (true) {
    // Passing the version last printed ties the wait to what the user has already seen.
    auto next = env.client.Wait(env.ctx, last.version);
    if (!next.ok()) return Failed(env, next.error());
    // A long-poll that timed out answers with the same version: nothing changed.
    if (next->version == last.version) continue;
    print(*next);
    // Moved only after printing, since `next` must not be read afterwards. Its version is the one
    // the next Wait is given.
    last = std::move(*next);
  }
}

int VersionCommand(Env& env, const Args& args) {
  if (!args.empty()) return UsageError(env, "Лишние аргументы: " + args[0]);
  // Printed before the service is asked, so the client's own version appears even when Status
  // fails and the command returns 1.
  env.out << "connect " << settings::kVersion << "\n";
  auto st = env.client.Status(env.ctx);
  if (!st.ok()) return Failed(env, st.error());
  env.out << "ombrixd " << st->daemon_version << " (ядро " << st->core_version << ")\n";
  return kOK;
}

}  // namespace ombrix::connect
