// The window program as its user meets it: the real binary on a private X display and a
// private D-Bus session, first with no service, then in front of a service whose identity
// provider and account are the test suite's fakes. Synthetic clicks (XTest) drive the window;
// its accessibility tree and its tray menu show what it does.
#include <atspi/atspi-constants.h>
#include <cairo.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <thread>

#include "base/file.h"
#include "desktop.h"
#include "fake_account.h"
#include "fake_idp.h"
#include "input.h"
#include "ipc/client.h"
#include "service.h"
#include "temp_dir.h"
#include "xvfb.h"

extern char** environ;

namespace ombrix::app::testing {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr const char* kHelsinki = "🇫🇮 Хельсинки";
constexpr const char* kAmsterdam = "🇳🇱 Амстердам";

// Polls `done` every 50 ms until it holds or `timeout` passes.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 15s) {
  auto until = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() > until) return false;
    std::this_thread::sleep_for(50ms);
  }
  return true;
}

std::string Slurp(const fs::path& p) {
  auto r = base::ReadFile(p);
  return r.ok() ? *r : std::string();
}

// Saves pixels (0xRRGGBB) as a PNG, for a look at what a failing step saw.
void WritePng(const fs::path& path, const std::vector<uint32_t>& pixels, int w, int h) {
  cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_RGB24, w, h);
  unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  for (int row = 0; row < h && size_t(row + 1) * size_t(w) <= pixels.size(); ++row) {
    std::memcpy(data + size_t(row) * size_t(stride), pixels.data() + size_t(row) * size_t(w),
                size_t(w) * 4);
  }
  cairo_surface_mark_dirty(s);
  (void)cairo_surface_write_to_png(s, path.c_str());
  cairo_surface_destroy(s);
}

// Pixels in a strong red, the colour of the theme's error texts and nothing else around a
// text field.
int Reds(const std::vector<uint32_t>& pixels) {
  int n = 0;
  for (uint32_t p : pixels) {
    int r = int(p >> 16 & 0xff), g = int(p >> 8 & 0xff), b = int(p & 0xff);
    if (r > 120 && r * 10 > g * 16 && r * 10 > b * 16) ++n;
  }
  return n;
}

using Env = std::vector<std::pair<std::string, std::string>>;

// A program run as a child process with `env` on top of the test's own environment; its
// standard error goes to `log`. Killed if still running at the end.
class Program {
 public:
  Program(const char* path, const fs::path& log, const Env& env) : log_(log) {
    std::vector<std::string> vars;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view v = *e;
      bool replaced = false;
      for (const auto& [name, value] : env) replaced |= v.starts_with(name + "=");
      if (!replaced) vars.emplace_back(v);
    }
    for (const auto& [name, value] : env) vars.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& v : vars) envp.push_back(v.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    char* argv[] = {const_cast<char*>(path), nullptr};
    if (posix_spawn(&pid_, path, &fa, nullptr, argv, envp.data()) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
  }
  ~Program() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool started() const { return pid_ > 0; }
  void Signal(int sig) {
    if (pid_ > 0) kill(pid_, sig);
  }
  // The exit status once the program ended within `timeout` (128 + N for signal N).
  std::optional<int> Wait(std::chrono::milliseconds timeout) {
    std::optional<int> code;
    Eventually(
        [&] {
          int status = 0;
          if (pid_ <= 0 || waitpid(pid_, &status, WNOHANG) != pid_) return false;
          pid_ = -1;
          code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
          return true;
        },
        timeout);
    return code;
  }
  std::string errors() const { return Slurp(log_); }

 private:
  fs::path log_;
  pid_t pid_ = -1;
};

class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!desktop_.Start()) GTEST_SKIP() << desktop_.error();
    if (!xvfb_.Start()) GTEST_SKIP() << "Xvfb is not available";
    ASSERT_TRUE(input_.Open(xvfb_.display())) << "no XTest on " << xvfb_.display();
    api_.SetAccess(true);
    api_.SetConfigs(std::string(R"([{"remarks": ")") + kHelsinki + R"(", "outbounds": [
      {"tag": "proxy", "protocol": "socks", "settings": {"servers": [{"address": "192.0.2.2",
      "port": 1080}]}}]}, {"remarks": ")" +
                    kAmsterdam + R"(", "outbounds": [{"tag": "proxy",
      "protocol": "socks", "settings": {"servers": [{"address": "192.0.2.3", "port": 1080}]}}]}])");
    // The browser: the addresses the program opens are written down for the test to follow.
    fs::create_directories(dir() / "bin");
    std::ofstream(dir() / "bin" / "xdg-open")
        << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << (dir() / "opened").string() << "'\n";
    fs::permissions(dir() / "bin" / "xdg-open", fs::perms::owner_all);
  }

  const fs::path& dir() const { return tmp_.path(); }

  void StartProgram() {
    const char* path = std::getenv("PATH");
    program_ = std::make_unique<Program>(
        PROGRAM_PATH, dir() / "window.log",
        Env{{"DISPLAY", xvfb_.display()},
            {"SDL_VIDEODRIVER", "x11"},
            {"OMBRIX_SCALE", "1"},
            {"DBUS_SESSION_BUS_ADDRESS", desktop_.address()},
            {"OMBRIX_CONNECT_PIPE", service_.socket()},
            {"OMBRIX_CONNECT_INSTANCE", "ombrix-connect-test-" + std::to_string(getpid())},
            {"XDG_CONFIG_HOME", (dir() / "config").string()},
            {"PATH", (dir() / "bin").string() + ":" + (path ? path : "/usr/bin:/bin")}});
    ASSERT_TRUE(program_->started());
    ASSERT_TRUE(Eventually([&] { return !desktop_.accessible_app().empty(); }))
        << "the window never published its accessible tree\n"
        << program_->errors();
    reader_ = std::make_unique<ScreenReader>(desktop_.address(), desktop_.accessible_app());
    ASSERT_TRUE(Eventually([&] { return input_.FindWindow("Ombrix Connect"); }))
        << "no window on the display";
    ASSERT_TRUE(Eventually([&] { return !desktop_.tray_item().empty(); }))
        << "the tray item never registered";
    tray_ = std::make_unique<TrayHost>(desktop_.address(), desktop_.tray_item());
  }

  // Waits until the window shows an object named `name` (of `role` unless empty) that `ok`
  // accepts, and returns the last such (a dialog's comes after the page's below it).
  std::optional<Accessible> Shown(const std::string& name, const std::string& role = "",
                                  const std::function<bool(const Accessible&)>& ok = nullptr) {
    std::optional<Accessible> found;
    Eventually([&] {
      last_tree_ = reader_->Tree();
      for (const Accessible& a : last_tree_) {
        if (a.name == name && (role.empty() || a.role == role) && (!ok || ok(a))) found = a;
      }
      return found.has_value();
    });
    if (!found.has_value()) {
      ADD_FAILURE() << "the window shows no " << (role.empty() ? "object" : role) << " '" << name
                    << "'; it shows:\n"
                    << Describe(last_tree_);
    }
    return found;
  }
  // Clicks the middle of the object once it stays in place between two reads (the screen
  // around it may still be settling after the last change).
  void ClickOn(const std::string& name, const std::string& role) {
    std::optional<Accessible> a = Shown(name, role), before;
    if (!a.has_value()) return;
    bool still = Eventually([&] {
      before = a;
      std::this_thread::sleep_for(100ms);
      a = Shown(name, role);
      return a.has_value() && before.has_value() && a->x == before->x && a->y == before->y &&
             a->w == before->w && a->h == before->h;
    });
    ASSERT_TRUE(still && a.has_value()) << "'" << name << "' does not stay in place";
    EXPECT_TRUE(input_.Click(a->x + a->w / 2, a->y + a->h / 2)) << name;
  }
  static bool Selected(const Accessible& a) { return a.Has(ATSPI_STATE_SELECTED); }

  // The tray menu's item labelled `label`, once it is there and visible.
  std::optional<MenuItem> TrayItem(const std::string& label) {
    std::optional<MenuItem> found;
    std::vector<MenuItem> menu;
    Eventually([&] {
      menu = tray_->Menu();
      for (const MenuItem& m : menu) {
        if (m.label == label && m.visible) found = m;
      }
      return found.has_value();
    });
    if (!found.has_value()) {
      std::string labels;
      for (const MenuItem& m : menu) labels += "'" + m.label + (m.visible ? "' " : "' (hidden) ");
      ADD_FAILURE() << "the tray menu has no item '" << label << "': " << labels;
    }
    return found;
  }
  void ClickTray(const std::string& label) {
    std::optional<MenuItem> item = TrayItem(label);
    if (item.has_value()) {
      EXPECT_TRUE(tray_->Click(item->id)) << label;
    }
  }

  // The first address the program opened in the "browser" since the last call.
  std::optional<std::string> Opened() {
    std::optional<std::string> line;
    Eventually([&] {
      std::istringstream in(Slurp(dir() / "opened"));
      std::string l;
      for (size_t i = 0; std::getline(in, l); ++i) {
        if (i == opened_) {
          line = l;
          ++opened_;
          return true;
        }
      }
      return false;
    });
    return line;
  }

  std::string State() { return service_.daemon().Status().state; }
  std::string Selection() { return service_.daemon().Status().selected; }

  ombrix::testing::TempDir tmp_{"ombrix-connect-e2e"};
  Desktop desktop_;
  gfx::testing::Xvfb xvfb_;
  Input input_;
  ombrix::testing::FakeIdentityProvider idp_;
  ombrix::testing::FakeAccountAPI api_{
      [this](const std::string& token) { return idp_.ValidAccess(token); }};
  connect::testing::Service service_{
      {.customize = connect::testing::Service::WithProviders(idp_, api_)}};
  std::unique_ptr<Program> program_;
  std::unique_ptr<ScreenReader> reader_;
  std::unique_ptr<TrayHost> tray_;
  std::vector<Accessible> last_tree_;
  size_t opened_ = 0;
};

TEST_F(ProgramTest, FollowsTheServiceThroughSignInConnectionAndTheTray) {
  ASSERT_NO_FATAL_FAILURE(StartProgram());

  // No service yet: the window offers to start it, the tray says so.
  Shown("Запустить службу", "push button");
  TrayItem("Служба не запущена");

  // The service program starts: the window follows it without a restart, to the welcome
  // screen. It stops: the tray reports it.
  {
    Program ombrixd(OMBRIXD_PATH, dir() / "ombrixd.log",
                    Env{{"OMBRIX_CONNECT_STATE", (dir() / "ombrixd").string()},
                        {"OMBRIX_CONNECT_PIPE", service_.socket()},
                        {"INVOCATION_ID", ""}});
    ASSERT_TRUE(ombrixd.started());
    ASSERT_TRUE(Shown("Войти через Ombrix", "push button").has_value()) << ombrixd.errors();
    TrayItem("Вход не выполнен");
    ombrixd.Signal(SIGTERM);
    EXPECT_EQ(ombrixd.Wait(15s), std::optional<int>(0)) << ombrixd.errors();
    TrayItem("Служба не запущена");
  }

  // From here on the service is one with the test's identity provider and account.
  ASSERT_TRUE(service_.Start().ok());
  TrayItem("Вход не выполнен");

  // Sign-in: the program opens the provider's page, the "browser" signs in, the window moves
  // on to the home screen with the account's locations.
  ClickOn("Войти через Ombrix", "push button");
  std::optional<std::string> url = Opened();
  ASSERT_TRUE(url.has_value()) << "the program opened no address\n" << program_->errors();
  EXPECT_TRUE(url->starts_with(idp_.Issuer() + "/oauth2/auth?")) << *url;
  EXPECT_NE(idp_.Browse(*url).find("Вход выполнен"), std::string::npos);
  ASSERT_TRUE(Shown("Подключить", "push button").has_value());
  Shown(ipc::Display(kHelsinki));
  TrayItem("Отключено");

  // A location picked in the window is the service's choice, and shows as picked.
  ClickOn(ipc::Display(kAmsterdam), "");
  EXPECT_TRUE(Eventually([&] { return Selection() == kAmsterdam; })) << Selection();
  Shown(ipc::Display(kAmsterdam), "", Selected);
  Shown("Лучшая локация", "", [](const Accessible& a) { return !Selected(a); });

  // Connect from the window; the window and the tray both follow.
  ClickOn("Подключить", "push button");
  EXPECT_TRUE(Eventually([&] { return State() == "connected"; })) << State();
  Shown("Отключить", "push button");
  TrayItem("Подключено · Амстердам");

  // The tray's own actions reach the service through the program: disconnect, then the best
  // location instead of the picked one.
  ClickTray("Отключить");
  EXPECT_TRUE(Eventually([&] { return State() == "disconnected"; })) << State();
  Shown("Подключить", "push button");
  TrayItem("Подключить");
  ClickTray("Лучшая локация");
  EXPECT_TRUE(Eventually([&] { return Selection().empty(); })) << Selection();
  Shown("Лучшая локация", "", Selected);

  // A rule the service refuses: its refusal shows under the field, in the error colour, and the
  // dialog stays open with what was typed.
  ClickOn("Маршрутизация", "");
  ClickOn("Добавить правило", "push button");
  ClickOn("Что проверять", "text");
  ASSERT_TRUE(Shown("Что проверять", "text", [](const Accessible& a) {
                return a.Has(ATSPI_STATE_FOCUSED);
              }).has_value());
  EXPECT_TRUE(input_.Type("regexp:("));
  std::optional<Accessible> field =
      Shown("Что проверять", "text", [](const Accessible& a) { return a.text == "regexp:("; });
  ASSERT_TRUE(field.has_value());
  // The band under the field, where its hint or its error is written.
  auto under = [&] { return input_.Grab(field->x, field->y + field->h, field->w, 48); };
  int before = Reds(under());
  ClickOn("Сохранить", "push button");
  bool refused = Eventually([&] { return Reds(under()) > before + 30; });
  WritePng(SHOT_DIR "/e2e-rule-refused.png", under(), field->w, 48);
  EXPECT_TRUE(refused) << "no error under the field; see " SHOT_DIR "/e2e-rule-refused.png";
  Shown("Что проверять", "text", [](const Accessible& a) { return a.text == "regexp:("; });
  ClickOn("Отмена", "push button");
  ClickOn("Главная", "");
  Shown("Подключить", "push button");

  // The service goes away: the window keeps its last screen, the tray reports the outage. It
  // comes back: the window follows it again, still signed in.
  service_.Stop();
  TrayItem("Служба не запущена");
  Shown("Подключить", "push button");
  ASSERT_TRUE(service_.Start().ok());
  TrayItem("Отключено");
  ClickOn("Подключить", "push button");
  EXPECT_TRUE(Eventually([&] { return State() == "connected"; })) << State();
  Shown("Отключить", "push button");
  ClickOn("Отключить", "push button");
  EXPECT_TRUE(Eventually([&] { return State() == "disconnected"; })) << State();

  // Settings: the dark theme is kept for the next start; signing out, once confirmed, leads
  // back to the welcome screen.
  ClickOn("Настройки", "");
  ClickOn("Тёмная", "");
  fs::path theme = dir() / "config" / "ombrix" / "theme";
  EXPECT_TRUE(Eventually([&] { return Slurp(theme).starts_with("dark."); })) << Slurp(theme);
  ClickOn("Выйти", "push button");
  ASSERT_TRUE(Shown("Выйти из аккаунта?").has_value());
  ClickOn("Выйти", "push button");
  EXPECT_TRUE(Eventually([&] { return !service_.daemon().Status().signed_in; }));
  Shown("Войти через Ombrix", "push button");
  TrayItem("Вход не выполнен");

  // "Выйти" in the tray ends the program; the service goes on.
  ClickTray("Выйти");
  std::optional<int> code = program_->Wait(15s);
  ASSERT_TRUE(code.has_value()) << "the program did not end";
  EXPECT_EQ(*code, 0) << program_->errors();
  EXPECT_TRUE(service_.client().Status(base::Context::Background()).ok());
}

}  // namespace
}  // namespace ombrix::app::testing
