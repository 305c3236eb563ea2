// The commands that change the connection or the choices: up, down, refresh, logout, select
// and update.
#include "command.h"
#include "edits.h"
#include "views.h"

namespace ombrix::connect {
namespace {

// Accepts no flags and no arguments.
bool NoArgs(Env& env, const Args& args) {
  if (args.empty()) return true;
  UsageError(env, "Лишние аргументы: " + args[0]);
  return false;
}

}  // namespace

int UpCommand(Env& env, const Args& args) {
  if (!NoArgs(env, args)) return kUsage;
  if (auto err = env.client.Connect(env.ctx); !err.ok()) return Failed(env, err);
  auto st = env.client.Status(env.ctx);
  if (st.ok() && !st->Active.empty()) {
    env.out << "Подключено: " << ServerLabel(st->Active) << "\n";
  } else {
    env.out << "Подключено\n";
  }
  return kOK;
}

int DownCommand(Env& env, const Args& args) {
  if (!NoArgs(env, args)) return kUsage;
  if (auto err = env.client.Disconnect(env.ctx); !err.ok()) return Failed(env, err);
  env.out << "Отключено\n";
  return kOK;
}

int RefreshCommand(Env& env, const Args& args) {
  if (!NoArgs(env, args)) return kUsage;
  if (auto err = env.client.Refresh(env.ctx); !err.ok()) return Failed(env, err);
  env.out << "Данные аккаунта и список серверов обновлены\n";
  return kOK;
}

int LogoutCommand(Env& env, const Args& args) {
  bool forget = false;
  base::FlagSet flags("connect logout");
  flags.Bool("forget", &forget, "удалить это устройство из аккаунта");
  Args rest;
  if (!ParseFlags(env, flags, args, rest)) return kUsage;
  if (!NoArgs(env, rest)) return kUsage;
  if (auto err = env.client.Logout(env.ctx, forget); !err.ok()) return Failed(env, err);
  env.out << "Выход выполнен\n";
  return kOK;
}

int SelectCommand(Env& env, const Args& args) {
  if (args.empty()) return UsageError(env, "Укажите сервер или auto");
  // A name with blanks may be typed without quotes.
  std::string typed = args[0];
  for (size_t i = 1; i < args.size(); ++i) typed += " " + args[i];

  ipc::Settings settings;
  if (typed == "auto") {
    settings.Selected = "";
  } else {
    auto st = env.client.Status(env.ctx);
    if (!st.ok()) return Failed(env, st.error());
    if (st->Servers.empty()) {
      // Without a list there is nothing to check against; the service keeps the name and
      // uses it once a server of that name arrives, and chooses the fastest until then.
      settings.Selected = typed;
      env.err << "Список серверов ещё не получен: выбор сохранён, пока сервера «" << typed
              << "» нет, выбирается самый быстрый\n";
    } else {
      auto name = MatchServer(st->Servers, typed);
      if (!name.ok()) return Failed(env, name.error());
      settings.Selected = *name;
    }
  }
  if (auto err = env.client.Update(env.ctx, settings); !err.ok()) return Failed(env, err);
  if (settings.Selected->empty()) {
    env.out << "Выбор сервера: автоматически (самый быстрый)\n";
  } else {
    env.out << "Выбран сервер: " << ServerLabel(*settings.Selected) << "\n";
  }
  return kOK;
}

namespace {

// Follows an installation that the service has started: download progress, then the hand-over
// to the installer, or the failure. The service going away means it restarts for the upgrade.
int FollowInstall(Env& env) {
  auto st = env.client.Status(env.ctx);
  int shown = -1;
  while (true) {
    if (!st.ok()) {
      if (st.error().Is(ipc::ErrNotRunning)) {
        env.out << "Служба перезапускается с новой версией\n";
        return kOK;
      }
      return Failed(env, st.error());
    }
    const std::optional<ipc::Update>& u = st->Update;
    if (!u) return Failed(env, base::Error::New("служба больше не сообщает об обновлении"));
    if (u->State == "failed") return Failed(env, base::Error::New(u->Error));
    if (u->State == "installing") {
      env.out << "Устанавливается версия " << u->Version << ": служба перезапустится сама\n";
      return kOK;
    }
    int percent = int(u->Progress * 100);
    if (u->State == "downloading" && percent != shown) {
      env.out << "Скачивание: " << percent << "%" << std::endl;
      shown = percent;
    }
    st = env.client.Wait(env.ctx, st->Version);
  }
}

}  // namespace

int UpdateCommand(Env& env, const Args& args) {
  if (args.size() != 1 || (args[0] != "check" && args[0] != "install")) {
    return UsageError(env, "Ожидается: connect update check | install");
  }
  if (args[0] == "install") {
    if (auto err = env.client.InstallUpdate(env.ctx); !err.ok()) return Failed(env, err);
    return FollowInstall(env);
  }
  if (auto err = env.client.CheckUpdate(env.ctx); !err.ok()) return Failed(env, err);
  auto st = env.client.Status(env.ctx);
  if (!st.ok()) return Failed(env, st.error());
  if (!st->Update || st->Update->Version.empty()) {
    env.out << "Установлена последняя версия\n";
    return kOK;
  }
  const ipc::Update& u = *st->Update;
  env.out << "Доступна версия " << u.Version << (u.Mandatory ? " (обязательное обновление)" : "")
          << "\n";
  if (!u.Changelog.empty()) env.out << u.Changelog << "\n";
  env.out << (u.Installable ? "Установить: connect update install\n"
                            : "Скачайте его со страницы " + u.PageURL + "\n");
  return kOK;
}

}  // namespace ombrix::connect
