// What a user does in the window, against a fake service: sign in, connect, pick a location,
// add a rule the service refuses and see why under the field, change the theme, sign out.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>

#include "design/theme/theme.h"
#include "fake_backend.h"
#include "frames.h"
#include "ipc/problem.h"
#include "ui/ui.h"

namespace ombrix::ui {
namespace {

using testing::FakeBackend;
using testing::Frames;

ipc::Status SignedIn() {
  ipc::Status s;
  s.signed_in = true;
  s.state = "disconnected";
  s.email = "anna@example.com";
  s.servers = {{"\U0001F1F3\U0001F1F1 Нидерланды Raw", true, 40, ""},
               {"\U0001F1E9\U0001F1EA Германия", true, 55, ""}};
  return s;
}

class Flows : public ::testing::Test {
 protected:
  void SetUp() override {
    config_ = std::filesystem::path(::testing::TempDir()) /
              ("ui-flows-" + std::to_string(getpid()));
    std::filesystem::create_directories(config_);
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    b = std::make_shared<FakeBackend>();
    ui = std::make_unique<UI>(b, nullptr, "v0.5.2");
    ui->open_url = [this](const std::string& url) {
      opened.push_back(url);
      return base::Error();
    };
    f = std::make_unique<Frames>(*ui);
  }
  void TearDown() override {
    f.reset();
    ui.reset();
    std::filesystem::remove_all(config_);
  }
  void Show(ipc::Status s) {
    ui->SetStatus(std::make_shared<const ipc::Status>(std::move(s)), {});
    f->Frame();
  }
  void Idle() {
    ui->WaitIdle();
    f->Frame();
    f->Frame();
  }

  std::filesystem::path config_;
  std::shared_ptr<FakeBackend> b;
  std::unique_ptr<UI> ui;
  std::unique_ptr<Frames> f;
  std::vector<std::string> opened;
};

TEST_F(Flows, SignInOpensTheBrowserAtTheServiceAddress) {
  ipc::Status out;
  Show(out);
  ASSERT_TRUE(f->Click("Войти через Ombrix"));
  Idle();
  EXPECT_EQ(b->calls(), std::vector<std::string>{"login"});
  EXPECT_EQ(opened, std::vector<std::string>{b->login_url});
}

TEST_F(Flows, ConnectAndPickALocation) {
  Show(SignedIn());
  ASSERT_TRUE(f->Click("Подключить"));
  Idle();
  ASSERT_TRUE(f->Click("Германия"));
  Idle();
  EXPECT_EQ(b->calls(), (std::vector<std::string>{"connect", "update"}));
  ASSERT_TRUE(b->last_settings().has_value());
  EXPECT_EQ(b->last_settings()->selected,
            std::optional<std::string>("\U0001F1E9\U0001F1EA Германия"));
}

TEST_F(Flows, RefusedRuleShowsTheReasonUnderTheField) {
  Show(SignedIn());
  ASSERT_TRUE(f->Click("Маршрутизация"));
  ASSERT_TRUE(f->Click("Добавить правило"));
  ASSERT_TRUE(f->Has("Что проверять"));
  const std::string why = "Правило 1: «exa mple» — не домен";
  b->action_err = ipc::AsError(ipc::Problem{"invalid_rule", why});
  ASSERT_TRUE(f->Type("Что проверять", "exa mple"));
  EXPECT_EQ(f->Value("Что проверять"), "exa mple");
  ASSERT_TRUE(f->Click("Сохранить"));
  Idle();
  ASSERT_TRUE(b->last_settings().has_value());
  ASSERT_TRUE(b->last_settings()->routing.has_value());
  ASSERT_EQ(b->last_settings()->routing->rules.size(), 1u);
  EXPECT_EQ(b->last_settings()->routing->rules[0].kind, "domain");
  EXPECT_EQ(b->last_settings()->routing->rules[0].action, "direct");
  EXPECT_TRUE(f->Has("Что проверять")) << "the editor stays open";
  EXPECT_EQ(ui->snackbars().Current(), nullptr) << "the reason goes under the field, not below";
  EXPECT_EQ(f->Value("Что проверять"), "exa mple");
  // Accepted the second time: the editor closes.
  b->action_err = {};
  ASSERT_TRUE(f->Click("Сохранить"));
  Idle();
  EXPECT_FALSE(f->Has("Что проверять"));
}

TEST_F(Flows, ThemeChoiceIsSaved) {
  Show(SignedIn());
  ASSERT_TRUE(f->Click("Настройки"));
  ASSERT_TRUE(f->Click("Тёмная"));
  EXPECT_EQ(design::theme::Load().mode, "dark");
  ASSERT_TRUE(f->Click("Светлая"));
  EXPECT_EQ(design::theme::Load().mode, "light");
}

TEST_F(Flows, SignOutAsksFirst) {
  Show(SignedIn());
  ASSERT_TRUE(f->Click("Настройки"));
  ASSERT_TRUE(f->Click("Выйти"));
  EXPECT_TRUE(b->calls().empty()) << "only the confirmation opens";
  ASSERT_TRUE(f->Click("Удалить этот компьютер из аккаунта"));
  // The dialog's own button is the last one labelled so.
  f->Frame();
  std::vector<std::string> labels = f->Labels();
  ASSERT_GE(std::count(labels.begin(), labels.end(), "Выйти"), 2);
  ASSERT_TRUE(f->ClickLast("Выйти"));
  Idle();
  EXPECT_EQ(b->calls(), std::vector<std::string>{"logout_forget"});
}

}  // namespace
}  // namespace ombrix::ui
