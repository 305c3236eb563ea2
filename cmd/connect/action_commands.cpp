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
  if (st.ok() && !st->active.empty()) {
    env.out << "Подключено: " << ServerLabel(st->active) << "\n";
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
    settings.selected = "";
  } else {
    auto st = env.client.Status(env.ctx);
    if (!st.ok()) return Failed(env, st.error());
    if (st->servers.empty()) {
      // Without a list there is nothing to check against; the service keeps the name and
      // uses it once a server of that name arrives, and chooses the fastest until then.
      settings.selected = typed;
      env.err << "Список серверов ещё не получен: выбор сохранён, пока сервера «" << typed
              << "» нет, выбирается самый быстрый\n";
    } else {
      auto name = MatchServer(st->servers, typed);
      if (!name.ok()) return Failed(env, name.error());
      settings.selected = *name;
    }
  }
  if (auto err = env.client.Update(env.ctx, settings); !err.ok()) return Failed(env, err);
  if (settings.selected->empty()) {
    env.out << "Выбор сервера: автоматически (самый быстрый)\n";
  } else {
    env.out << "Выбран сервер: " << ServerLabel(*settings.selected) << "\n";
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
    const std::optional<ipc::Update>& u = st->update;
    if (!u) return Failed(env, base::Error::New("служба больше не сообщает об обновлении"));
    if (u->state == "failed") return Failed(env, base::Error::New(u->error));
    if (u->state == "installing") {
      env.out << "Устанавливается версия " << u->version << ": служба перезапустится сама\n";
      return kOK;
    }
    int percent = int(u->progress * 100);
    if (u->state == "downloading" && percent != shown) {
      env.out << "Скачивание: " << percent << "%" << std::endl;
      shown = percent;
    }
    st = env.client.Wait(env.ctx, st->version);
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
  if (!st->update || st->update->version.empty()) {
    env.out << "Установлена последняя версия\n";
    return kOK;
  }
  const ipc::Update& u = *st->update;
  env.out << "Доступна версия " << u.version << (u.mandatory ? " (обязательное обновление)" : "")
          << "\n";
  if (!u.changelog.empty()) env.out << u.changelog << "\n";
  env.out << (u.installable ? "Установить: connect update install\n"
                            : "Скачайте его со страницы " + u.page_url + "\n");
  return kOK;
}

}  // namespace ombrix::connect
