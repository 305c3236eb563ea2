// ombrixd: the service program. Console mode, service mode under systemd, the core's child
// process, and the administrative verbs.
#include <fmt/format.h>

#include <cstdio>
#include <string>
#include <vector>

#include "apps/verify.h"
#include "base/crypto.h"
#include "base/flags.h"
#include "base/log.h"
#include "core/core.h"
#include "engine/child.h"
#include "engine/descriptor_limit.h"
#include "ombrix/build_settings.h"
#include "serve.h"
#include "winsvc/service.h"

namespace ombrix::ombrixd {
namespace {

void Usage() {
  std::string text = fmt::format("ombrixd {} — служба Ombrix Connect\n\n", settings::kVersion);
  text += "  ombrixd             запустить (так её запускают systemd и служба Windows)\n";
  text += fmt::format("  ombrixd version     версии службы и {}\n", core::kProductName);
  text += "  ombrixd install     зарегистрировать службу Windows (автозапуск) и запустить\n";
  text += "  ombrixd uninstall   остановить и удалить службу\n";
  text +=
      "  ombrixd start       включить автозапуск службы и запустить её (окно зовёт с правами "
      "администратора)\n";
  std::fputs(text.c_str(), stderr);
}

int Console(bool debug) {
  auto [ctx, cancel] = base::Context::Background().WithCancel();
  OnStopSignal(cancel.Func());
  auto logger = std::make_shared<base::Logger>(debug ? base::Level::kDebug : base::Level::kInfo);
  base::Logger::SetDefault(logger);
  if (auto err = Serve(ctx, logger); !err.ok()) {
    logger->Error("exit", "err", err);
    return 1;
  }
  return 0;
}

const base::Error& ErrAlreadyInstalled = base::Sentinel("служба уже установлена");

// The verbs install, uninstall and start.
base::Error Control(const std::string& verb) {
  if (verb == "install") {
    if (winsvc::Installed()) return ErrAlreadyInstalled;
    OMBRIX_ASSIGN_OR_RETURN(auto exe, Executable());
    return winsvc::Install(exe);
  }
  if (verb == "uninstall") return winsvc::Uninstall();
  base::Error err = winsvc::Start();
  if (err.Is(winsvc::ErrNotInstalled)) {
    return base::Error::WithCause("служба не установлена: переустановите Ombrix Connect", err);
  }
  return err;
}

int Main(int argc, char** argv) {
  base::KeepCryptoUntilExit();
  if (auto limit = engine::RaiseDescriptorLimit(); !limit.ok()) {
    std::fprintf(stderr, "ombrixd: %s\n", limit.error().text().c_str());
  }
  (void)apps::BuiltinKey();  // a build with a broken release key stops here
  bool debug = false;
  base::FlagSet flags("ombrixd");
  flags.Bool("debug", &debug, "подробный лог");
  auto rest = flags.Parse(std::vector<std::string>(argv + 1, argv + argc));
  if (!rest.ok()) {
    std::fprintf(stderr, "%s\n", rest.error().text().c_str());
    Usage();
    return 2;
  }
  if (rest->empty()) return StartedByServiceManager() ? RunService(debug) : Console(debug);

  const std::string& verb = rest->front();
  if (verb == "core") return engine::RunCoreChild();
  if (verb == "version") {
    std::printf("ombrixd %s, %s %s\n", settings::kVersion, core::kProductName,
                core::VersionText().c_str());
    return 0;
  }
  if (verb == "install" || verb == "uninstall" || verb == "start") {
    if (auto err = Control(verb); !err.ok()) {
      std::fprintf(stderr, "ombrixd: %s\n", err.text().c_str());
      return 1;
    }
    return 0;
  }
  Usage();
  return 2;
}

}  // namespace
}  // namespace ombrix::ombrixd

int main(int argc, char** argv) { return ombrix::ombrixd::Main(argc, argv); }
