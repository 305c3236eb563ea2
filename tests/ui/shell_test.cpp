// The shell: the poll loop against a fake service that goes away and comes back, the screen it
// chooses, the service start from the no-service screen, and the action runner.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fake_backend.h"
#include "frames.h"
#include "ipc/client.h"
#include "ipc/problem.h"
#include "ui/osutil.h"
#include "ui/ui.h"

namespace ombrix::ui {
namespace {

using testing::FakeBackend;
using testing::Frames;

ipc::Status SignedIn(std::string state = "disconnected") {
  ipc::Status s;
  s.signed_in = true;
  s.state = std::move(state);
  s.email = "anna@example.com";
  return s;
}

// Runs the poll loop on a task of its own for the life of the test.
class Polled {
 public:
  explicit Polled(UI& ui) {
    auto [ctx, cancel] = base::Context::Background().WithCancel();
    ctx_ = ctx;
    cancel_ = std::move(cancel);
    task_ = std::thread([&ui, this] { ui.Watch(ctx_); });
  }
  ~Polled() {
    cancel_();
    task_.join();
  }

 private:
  base::Context ctx_;
  base::CancelScope cancel_;
  std::thread task_;
};

const char* kStart = "Запустить службу";

TEST(NoService, StartButtonOnlyForANotRunningServiceWithAHook) {
  struct Case {
    const char* name;
    base::Error err;
    bool hook;
    bool button;
  } cases[] = {
      {"not running, hook", base::Error::Wrap("dial", ipc::ErrNotRunning), true, true},
      {"not running, no hook", ipc::ErrNotRunning, false, false},
      {"other failure", base::Error::New("local API: bad answer"), true, false},
      {"forbidden", ipc::AsError(ipc::Problem{"forbidden", "Нет прав"}), true, false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    UI ui(nullptr, nullptr, "v0");
    if (c.hook) ui.start_service = [](const base::Context&) { return base::Error(); };
    ui.SetStatus(nullptr, c.err);
    Frames f(ui);
    f.Frame();
    EXPECT_EQ(f.Has(kStart), c.button);
    EXPECT_FALSE(f.Has("Главная"));
  }
}

TEST(Watch, FollowsTheServiceAwayAndBack) {
  auto b = std::make_shared<FakeBackend>();
  b->Fail(ipc::ErrNotRunning);
  UI ui(b, nullptr, "v0");
  ui.start_service = [](const base::Context&) { return base::Error(); };
  std::atomic<int> polls{0};
  ui.on_status = [&](const StatusPtr&, const base::Error&) { ++polls; };
  Polled poll(ui);
  Frames f(ui);
  ASSERT_TRUE(f.WaitFor(kStart));

  b->Publish(SignedIn());
  ASSERT_TRUE(f.WaitFor("Главная")) << "the retry after 2 s shows the main screen";
  EXPECT_TRUE(f.Has("Подключить"));

  // Gone again: the last status stays on the screen.
  b->Fail(ipc::ErrNotRunning);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  f.Frame();
  EXPECT_TRUE(f.Has("Главная"));
  EXPECT_FALSE(f.Has(kStart));

  // Back, connected now: the window follows without a restart.
  b->Publish(SignedIn("connected"));
  ASSERT_TRUE(f.WaitFor("Отключить"));
  EXPECT_GE(polls.load(), 4);
}

TEST(StartService, WaitsForTheServiceThenWakesThePoll) {
  auto b = std::make_shared<FakeBackend>();
  b->Fail(ipc::ErrNotRunning);
  UI ui(b, nullptr, "v0");
  std::atomic<int> starts{0};
  ui.start_service = [&](const base::Context&) {
    ++starts;
    // The service comes up a little after the start returns.
    std::thread([b] {
      std::this_thread::sleep_for(std::chrono::milliseconds(700));
      b->Publish(SignedIn());
    }).detach();
    return base::Error();
  };
  Polled poll(ui);
  Frames f(ui);
  ASSERT_TRUE(f.WaitFor(kStart));
  ASSERT_TRUE(f.Click(kStart));
  EXPECT_EQ(ui.busy(), "start");
  EXPECT_TRUE(f.Has("Запускаем службу…"));
  ASSERT_TRUE(f.WaitFor("Главная"));
  ui.WaitIdle();
  EXPECT_EQ(starts.load(), 1);
  EXPECT_EQ(ui.snackbars().Current(), nullptr);
  EXPECT_EQ(ui.snackbars().Waiting(), 0u);
}

TEST(StartService, DeclinedPromptIsNotAnError) {
  UI ui(nullptr, nullptr, "v0");
  ui.start_service = [](const base::Context&) { return osutil::ErrCancelled; };
  ui.SetStatus(nullptr, ipc::ErrNotRunning);
  Frames f(ui);
  f.Frame();
  ASSERT_TRUE(f.Click(kStart));
  ui.WaitIdle();
  f.Frame();
  f.Frame();
  EXPECT_TRUE(f.Has(kStart)) << "the button comes back";
  EXPECT_EQ(ui.snackbars().Current(), nullptr);
}

TEST(StartService, OtherFailureBecomesASnackbar) {
  UI ui(nullptr, nullptr, "v0");
  ui.start_service = [](const base::Context&) { return base::Error::New("pkexec: not found"); };
  ui.SetStatus(nullptr, ipc::ErrNotRunning);
  Frames f(ui);
  f.Frame();
  ASSERT_TRUE(f.Click(kStart));
  ui.WaitIdle();
  f.Frame();
  ASSERT_NE(ui.snackbars().Current(), nullptr);
  EXPECT_EQ(ui.snackbars().Current()->text, "pkexec: not found");
}

TEST(Actions, OneAtATime) {
  auto b = std::make_shared<FakeBackend>();
  b->hold_connect = true;
  UI ui(b, nullptr, "v0");
  ui.SetStatus(std::make_shared<const ipc::Status>(SignedIn()), {});
  ui.Toggle();
  ui.Toggle();
  ui.Select("NL");
  EXPECT_EQ(ui.busy(), "connect");
  b->Release();
  ui.WaitIdle();
  EXPECT_EQ(b->calls(), std::vector<std::string>{"connect"});
  EXPECT_EQ(ui.busy(), "");
}

TEST(Actions, ToggleFollowsTheStateAndNeedsASignedInStatus) {
  struct Case {
    bool has_status;
    bool signed_in;
    const char* state;
    std::vector<std::string> calls;
  } cases[] = {
      {false, false, "", {}},
      {true, false, "disconnected", {}},
      {true, true, "disconnected", {"connect"}},
      {true, true, "connecting", {"disconnect"}},
      {true, true, "connected", {"disconnect"}},
  };
  for (const auto& c : cases) {
    auto b = std::make_shared<FakeBackend>();
    UI ui(b, nullptr, "v0");
    if (c.has_status) {
      ipc::Status s = SignedIn(c.state);
      s.signed_in = c.signed_in;
      ui.SetStatus(std::make_shared<const ipc::Status>(s), {});
    }
    ui.Toggle();
    ui.WaitIdle();
    EXPECT_EQ(b->calls(), c.calls) << c.state << " signed in " << c.signed_in;
  }
}

TEST(Actions, SelectSendsTheName) {
  auto b = std::make_shared<FakeBackend>();
  UI ui(b, nullptr, "v0");
  ui.Select("");
  ui.WaitIdle();
  auto s = b->last_settings();
  ASSERT_TRUE(s.has_value());
  ASSERT_TRUE(s->selected.has_value());
  EXPECT_EQ(*s->selected, "");
  EXPECT_FALSE(s->auto_connect.has_value());
  EXPECT_FALSE(s->routing.has_value());
}

TEST(Actions, FailureShownUnlessTheStatusAlreadyShowsIt) {
  const std::string shown = "Достигнут лимит устройств тарифа";
  struct Case {
    const char* name;
    base::Error err;
    bool snackbar;
  } cases[] = {
      {"same problem", ipc::AsError(ipc::Problem{"device_limit", shown}), false},
      {"same problem, wrapped", base::Error::Wrap("connect", ipc::AsError(ipc::Problem{"device_limit", shown})), false},
      {"other problem", ipc::AsError(ipc::Problem{"network", "Нет сети"}), true},
      {"plain error with the same text", base::Error::New(shown), true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto b = std::make_shared<FakeBackend>();
    b->action_err = c.err;
    UI ui(b, nullptr, "v0");
    ipc::Status s = SignedIn();
    s.error = shown;
    s.error_code = "device_limit";
    ui.SetStatus(std::make_shared<const ipc::Status>(s), {});
    ui.Toggle();
    ui.WaitIdle();
    Frames f(ui);
    f.Frame();
    EXPECT_EQ(ui.snackbars().Current() != nullptr, c.snackbar);
  }
}

TEST(Main, NavigationFollowsTheWidth) {
  struct Case {
    int width;
    bool bottom_bar;
  } cases[] = {{360, true}, {599, true}, {600, false}, {840, false}};
  for (const auto& c : cases) {
    UI ui(nullptr, nullptr, "v0");
    ui.SetStatus(std::make_shared<const ipc::Status>(SignedIn()), {});
    Frames f(ui, {c.width, 700});
    f.Frame();
    gfx::RectF home = f.Bounds("Главная");
    // The bottom bar lies along the window's lower edge, the rail along its left one.
    EXPECT_EQ(home.y0 > 600, c.bottom_bar) << c.width;
    EXPECT_EQ(home.x0 < 100 && home.y0 < 300, !c.bottom_bar) << c.width;
    ASSERT_TRUE(f.Click("Настройки")) << c.width;
    f.Frame();
    EXPECT_TRUE(f.Has("Выйти")) << c.width;
    EXPECT_FALSE(f.Has("Подключить")) << c.width;
  }
}

}  // namespace
}  // namespace ombrix::ui
