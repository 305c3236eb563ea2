/*
 * Turns the words of a command line into a call of one command function and returns its exit
 * status. Run looks up the first word in a table and passes the others on, together with an Env
 * that carries the client, the two streams and the context. Failed and UsageError print to env.err
 * and hand back the exit code, so a command can finish with a single return statement.
 */
#include "app.h"

#include <map>

#include "command.h"

namespace ombrix::connect {

// The list of commands is kept by hand: a verb added to the table in Run shows up here only if a
// line is written for it.
std::string UsageText() {
  return R"(Использование: connect КОМАНДА [ФЛАГИ] [АРГУМЕНТЫ]

Команды:
  status [-json]                     состояние подключения, подписки и входа
  servers [-json]                    серверы с пингом; * отмечает выбранный и используемый
  select ИМЯ | auto                  выбрать сервер или автоматический выбор (самый быстрый)
  up                                 подключиться
  down                               отключиться
  refresh                            обновить данные аккаунта и список серверов
  login                              войти через браузер
  login paste АДРЕС                  завершить вход адресом, на котором остановился браузер
  login cancel                       отменить начатый вход
  logout [-forget]                   выйти; с -forget ещё и удалить это устройство из аккаунта
  rules [-json]                      правила маршрутизации
  rules add ТИП ЗНАЧЕНИЯ ДЕЙСТВИЕ    добавить правило в конец списка
                                     ТИП: domain, ip, process, category;
                                     ЗНАЧЕНИЯ через запятую; ДЕЙСТВИЕ: proxy, direct, block
  rules remove N                     удалить правило N
  rules move N M                     переставить правило N на место M
  rules ru on | off                  российские сайты и сети напрямую
  rules default proxy|direct|block   что делать с остальным трафиком
  watch [-json]                      следить за состоянием: строка на каждое изменение
  update check                       проверить обновления
  update install                     установить обновление
  version                            версии программы и службы

С -json команды чтения печатают записи службы как есть (watch: одна запись в строке).
Коды выхода: 0 успех, 1 ошибка службы, 2 неверный вызов.
)";
}

int Failed(Env& env, const base::Error& err) {
  env.err << err.text() << "\n";
  return kFailed;
}

// An empty complaint prints the usage text alone. Run uses this for a call without words and for a
// request for help, and both end with status 2.
int UsageError(Env& env, const std::string& complaint) {
  if (!complaint.empty()) env.err << complaint << "\n\n";
  env.err << UsageText();
  return kUsage;
}

// `positional` is assigned only on success. On failure the usage error is already printed, so the
// caller should just return kUsage.
bool ParseFlags(Env& env, base::FlagSet& flags, const Args& args, Args& positional) {
  auto parsed = flags.Parse(args);
  if (!parsed.ok()) {
    UsageError(env, parsed.error().text());
    return false;
  }
  positional = std::move(*parsed);
  return true;
}

int Run(const std::vector<std::string>& args, const ipc::Client& client, std::ostream& out,
        std::ostream& err) {
  using Command = int (*)(Env&, const Args&);
  static const std::map<std::string, Command> kCommands = {
      {"status", StatusCommand}, {"servers", ServersCommand}, {"select", SelectCommand},
      {"up", UpCommand},         {"down", DownCommand},       {"refresh", RefreshCommand},
      {"login", LoginCommand},   {"logout", LogoutCommand},   {"rules", RulesCommand},
      {"watch", WatchCommand},   {"update", UpdateCommand},   {"version", VersionCommand},
  };
  // Env refers to the client and the streams without owning them, so they must outlive the
  // command. The temporary client that main passes lives until Run has returned.
  Env env{client, out, err, base::Context::Background()};
  if (args.empty()) return UsageError(env, "");
  const std::string& verb = args[0];
  if (verb == "help" || verb == "-help" || verb == "-h" || verb == "--help") {
    return UsageError(env, "");
  }
  auto it = kCommands.find(verb);
  if (it == kCommands.end()) return UsageError(env, "Неизвестная команда: " + verb);
  // The verb itself is dropped: `connect rules move 3 1` hands RulesCommand the words move, 3 and
  // 1.
  return it->second(env, Args(args.begin() + 1, args.end()));
}

}  // namespace ombrix::connect
