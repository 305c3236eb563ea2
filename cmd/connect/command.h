// What every command of the command-line client gets, the helpers they share for failures
// and usage errors, and the commands themselves. Exit codes: 0 success, 1 a failure of the
// service (its message on stderr), 2 a usage error.
#pragma once

#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/flags.h"
#include "ipc/client.h"

namespace ombrix::connect {

inline constexpr int kOK = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

struct Env {
  const ipc::Client& client;
  std::ostream& out;
  std::ostream& err;
  base::Context ctx;
};

using Args = std::vector<std::string>;

// Prints the failure's text on stderr; kFailed.
int Failed(Env& env, const base::Error& err);
// Prints the complaint and the usage text on stderr; kUsage.
int UsageError(Env& env, const std::string& complaint);
// The usage text of the whole program.
std::string UsageText();

// Parses the command's flags; false (after the usage error was printed) on a bad flag.
bool ParseFlags(Env& env, base::FlagSet& flags, const Args& args, Args& positional);

int StatusCommand(Env& env, const Args& args);
int ServersCommand(Env& env, const Args& args);
int WatchCommand(Env& env, const Args& args);
int VersionCommand(Env& env, const Args& args);
int SelectCommand(Env& env, const Args& args);
int UpCommand(Env& env, const Args& args);
int DownCommand(Env& env, const Args& args);
int RefreshCommand(Env& env, const Args& args);
int LogoutCommand(Env& env, const Args& args);
int UpdateCommand(Env& env, const Args& args);
int LoginCommand(Env& env, const Args& args);
int RulesCommand(Env& env, const Args& args);

}  // namespace ombrix::connect
