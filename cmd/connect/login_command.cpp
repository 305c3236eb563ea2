// connect login: starts a browser sign-in and follows the status until it has ended;
// `login paste` and `login cancel` complete or abandon a pending one.
#include "browser.h"
#include "command.h"

namespace ombrix::connect {
namespace {

int Follow(Env& env) {
  auto st = env.client.Status(env.ctx);
  while (true) {
    if (!st.ok()) return Failed(env, st.error());
    // Finished when no sign-in is pending any more; a session then means success.
    if (st->login.empty()) {
      if (st->signed_in) {
        env.out << "Вход выполнен: " << st->email << "\n";
        return kOK;
      }
      // The service records no failure of a sign-in; an error in the status is older news.
      env.err << "Вход не выполнен: вход отменён, истёк или отклонён\n";
      return kFailed;
    }
    st = env.client.Wait(env.ctx, st->version);
  }
}

}  // namespace

int LoginCommand(Env& env, const Args& args) {
  if (!args.empty() && args[0] == "paste") {
    if (args.size() != 2) return UsageError(env, "Ожидается: connect login paste АДРЕС");
    if (auto err = env.client.PasteLogin(env.ctx, args[1]); !err.ok()) return Failed(env, err);
    return Follow(env);
  }
  if (!args.empty() && args[0] == "cancel") {
    if (args.size() != 1) return UsageError(env, "Лишние аргументы: " + args[1]);
    if (auto err = env.client.CancelLogin(env.ctx); !err.ok()) return Failed(env, err);
    env.out << "Вход отменён\n";
    return kOK;
  }
  if (!args.empty()) return UsageError(env, "Неизвестная команда входа: " + args[0]);

  // With a session already held, a sign-in that ended could not be told from one that worked.
  auto before = env.client.Status(env.ctx);
  if (!before.ok()) return Failed(env, before.error());
  if (before->signed_in) {
    env.err << "Вход уже выполнен: " << before->email
            << ". Чтобы войти в другой аккаунт, сначала выполните connect logout\n";
    return kFailed;
  }
  auto url = env.client.Login(env.ctx);
  if (!url.ok()) return Failed(env, url.error());
  env.out << "Откройте адрес в браузере и войдите:\n" << *url << "\n";
  if (CanOpenBrowser() && OpenBrowser(*url)) env.out << "Адрес открыт в браузере.\n";
  env.out << "Если браузер открыт на другом компьютере, после входа скопируйте адрес, на котором "
             "он остановился, и выполните: connect login paste АДРЕС\n"
             "Ожидание входа…"
          << std::endl;
  return Follow(env);
}

}  // namespace ombrix::connect
