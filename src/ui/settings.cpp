// The screens beside the connection: welcome (sign-in), settings, the sign-out dialog and the
// update banner with the update facts.
#include <fmt/format.h>

#include "design/draw.h"
#include "design/icon.h"
#include "design/theme/theme.h"
#include "ui/format.h"
#include "ui/layout.h"
#include "ui/ui.h"

namespace ombrix::ui {
namespace {

// Drops one leading "v" so that versions read alike in a title: "v1.4.0" becomes "1.4.0". A text
// without it, or an empty one, comes back unchanged.
std::string WithoutV(const std::string& v) {
  return std::string_view(v).starts_with('v') ? v.substr(1) : v;
}

}  // namespace

// The sign-in screen has two forms, chosen by whether the status carries a login link. Without one
// it offers the sign-in button; with one the user is expected in the browser, so it offers to open
// the link again or to cancel.
gfx::Dimensions UI::Welcome(const gfx::Context& gtx, const ipc::Status& s,
                            const std::string& busy) {
  if (sign_in_.Clicked(gtx)) {
    Act("login", [this](const base::Context& ctx) -> base::Error {
      auto url = b_->Login(ctx);
      // Only a failure to get the link is reported. A browser that does not open is passed over
      // here, as the waiting form has a button for opening the link again.
      if (!url.ok()) return url.error();
      (void)open_url(*url);
      return {};
    });
  }
  if (cancel_login_.Clicked(gtx)) {
    Act("cancel", [this](const base::Context& ctx) { return b_->CancelLogin(ctx); });
  }
  // The click may arrive in a frame whose status has no link any more, so the link is tested too.
  if (copy_link_.Clicked(gtx) && !s.login.empty()) (void)open_url(s.login);
  bool waiting = !s.login.empty();
  return CenteredColumn(
      gtx,
      {Loose([&](const Context& g) { return Mark(th_, g, 56); }),
       [&](const Context& g) {
         return design::Column(
             g, 8,
             {[&](const Context& g) {
                return Text(th_, g, th_.typography.headline_md, "Ombrix Connect",
                            th_.colors.on_surface);
              },
              [&](const Context& g) {
                return MutedText(th_, g, th_.typography.body_lg,
                                 "Защищённое подключение к интернету через серверы Ombrix.");
              }});
       },
       [&](const Context& g) { return gfx::Spacer{0, 8}.Layout(g); },
       [&](const Context& g) {
         // The same slot holds either the two waiting buttons or the sign-in button, so a second
         // sign-in cannot be started from here while a link is pending.
         if (waiting) {
           design::Flow flow{8, 8};
           return flow.Layout(g, 2, [&](const Context& g, int i) {
             if (i == 0) {
               design::ButtonStyle b = design::Button(th_, copy_link_, "Открыть ещё раз");
               b.variant = design::ButtonVariant::kTonal;
               b.icon = "open_in_new";
               return b.Layout(g);
             }
             design::ButtonStyle b = design::Button(th_, cancel_login_, "Отменить");
             b.variant = design::ButtonVariant::kText;
             return b.Layout(g);
           });
         }
         design::ButtonStyle b = design::Button(th_, sign_in_, "Войти через Ombrix");
         b.size = design::Size::kLarge;
         b.beak = true;
         b.full_width = true;
         b.icon = "login";
         b.disabled = !busy.empty();
         return b.Layout(g);
       },
       [&](const Context& g) {
         if (waiting) {
           // No progress state and no value are passed: how long the user takes in the browser
           // cannot be known.
           design::ProgressStyle p = design::Progress(th_, nullptr);
           p.label = "Ждём, пока вы войдёте в браузере";
           return p.Layout(g);
         }
         return MutedText(th_, g, th_.typography.body_sm,
                          "Откроется браузер со входом в аккаунт Ombrix. Нет подписки — "
                          "оформите её после входа.");
       }});
}

// Handles the input, then builds four cards and arranges them by width. The auto-connect switch
// mirrors the service's status, while the sign-in switch keeps its own state, because
// set_autostart answers within the same frame.
gfx::Dimensions UI::Settings(const gfx::Context& gtx, const ipc::Status& s,
                             const std::string& busy) {
  // Set before Update so that a click flips the confirmed value, not one left from an earlier
  // frame.
  auto_on_.set_value(s.auto_connect);
  if (busy != "auto" && auto_on_.toggle.Update(gtx)) {
    bool on = auto_on_.value();
    // `on` is copied into the closure, because the switch is put back right below and would give
    // the old value later.
    Act("auto", [this, on](const base::Context& ctx) {
      ipc::Settings settings;
      settings.auto_connect = on;
      return b_->Update(ctx, settings);
    });
    // The switch moves for good only when a status confirms the change, so a failed update needs
    // no undoing.
    auto_on_.set_value(s.auto_connect);
  }
  // Starting at sign-in brings up only the tray icon, so the switch is read and shown only when
  // there is a tray.
  if (tray && login_.toggle.Update(gtx)) {
    bool on = login_.value();
    base::Error err = set_autostart(on);
    if (!err.ok()) {
      // The click has already flipped the switch; a failed write turns it back so that it does not
      // claim an entry that was not changed.
      login_.set_value(!on);
      snacks_.Show({.text = "Не получилось: " + err.text(), .tone = design::SnackbarTone::kError});
    }
  }
  if (refresh_.Clicked(gtx)) {
    Act("refresh", [this](const base::Context& ctx) { return b_->Refresh(ctx); });
  }
  if (dash_.Clicked(gtx)) (void)open_url(kDashboardPage);
  if (sign_out_.Clicked(gtx)) confirm_.Open();

  // Makes a widget with a small label above a monospaced value. Both strings are moved into the
  // closure because callers pass temporaries that are gone by the time of layout. An empty value
  // is shown as a dash, so the line keeps its height.
  auto fact = [this](std::string label, std::string value) {
    return [this, label = std::move(label), value = std::move(value)](const Context& g) {
      return design::Column(
          g, 2,
          {[&](const Context& g) { return MutedText(th_, g, th_.typography.body_sm, label); },
           [&](const Context& g) {
             return Mono(th_, g, 15, value.empty() ? "—" : value, th_.colors.on_surface);
           }});
    };
  };

  Widget connection = [&](const Context& g) {
    std::vector<Widget> ws;
    ws.push_back([&](const Context& g) {
      design::SwitchStyle sw = design::Switch(th_, auto_on_, "Подключаться при запуске");
      sw.description = "Подключение включится само после перезагрузки компьютера";
      sw.disabled = busy == "auto";
      return sw.Layout(g);
    });
    // Built as a list rather than in one expression because this row is optional.
    if (tray) {
      ws.push_back([&](const Context& g) {
        design::SwitchStyle sw = design::Switch(th_, login_, "Запускать при входе в систему");
        sw.description = "Окно не откроется, Ombrix Connect появится значком в трее";
        return sw.Layout(g);
      });
    }
    ws.push_back([&](const Context& g) {
      design::ListItemStyle li = design::ListItem(th_, "Обновить список серверов");
      li.leading_icon = "refresh";
      li.click = &refresh_;
      // A zero time means no refresh has happened yet, and formatting it would show a meaningless
      // date.
      li.supporting =
          s.refreshed.IsZero() ? "Серверы ещё не загружены" : "Обновлено " + DayTime(s.refreshed);
      // The spinner appears only for the refresh itself, not for other running actions.
      if (busy == "refresh") {
        li.trailing = [&](const Context& g) {
          design::ProgressStyle p = design::Progress(th_, nullptr);
          p.circular = true;
          p.size = 20;
          p.thickness = 2.5f;
          return p.Layout(g);
        };
      }
      return li.Layout(g);
    });
    return Section(th_, g, "подключение", nullptr, ws, false);
  };
  Widget look = [&](const Context& g) {
    return Section(th_, g, "внешний вид", nullptr,
                   {[&](const Context& g) {
                     design::ThemeSwitcherStyle ts = design::ThemeSwitcher(th_, switcher_);
                     // Saves on each change without a separate button. A failed write is ignored,
                     // so the choice may then not be there at the next start.
                     ts.on_change = [](const design::theme::State& st) {
                       (void)design::theme::Save(st);
                     };
                     return ts.Layout(g);
                   }},
                   false);
  };
  Widget service = [&](const Context& g) {
    return Section(
        th_, g, "служба",
        [&](const Context& g) {
          return design::Badge(th_, "работает", design::BadgeTone::kSuccess).Layout(g);
        },
        {[&](const Context& g) {
           // The window and the service are separate programs and may differ in version, for
           // instance after an update while the window stayed open; hence two values.
           return Pair(g, fact("Приложение", version_), 24, fact("Служба", s.daemon_version));
         },
         [&](const Context& g) {
           return Pair(g, fact(std::string("Ядро ") + kCoreName, s.core_version), 24,
                       fact("Серверов", std::to_string(s.servers.size())));
         },
         [&](const Context& g) { return UpdateFacts(g, s, busy); }},
        true);
  };
  Widget account = [&](const Context& g) {
    return Section(
        th_, g, "аккаунт", nullptr,
        {[&](const Context& g) {
           design::ListItemStyle li = design::ListItem(th_, s.email);
           li.overline = "аккаунт ombrix";
           li.leading_icon = "account_circle";
           // The device is optional in the status, so the line is left out when there is none.
           if (s.device.has_value()) li.supporting = "Этот компьютер: " + s.device->name;
           return li.Layout(g);
         },
         [&](const Context& g) {
           design::Flow flow{8, 8};
           return flow.Layout(g, 2, [&](const Context& g, int i) {
             if (i == 0) {
               design::ButtonStyle b = design::Button(th_, dash_, "Устройства и подписка");
               b.variant = design::ButtonVariant::kTonal;
               b.icon = "open_in_new";
               return b.Layout(g);
             }
             design::ButtonStyle b = design::Button(th_, sign_out_, "Выйти");
             b.variant = design::ButtonVariant::kText;
             b.icon = "logout";
             return b.Layout(g);
           });
         }},
        false);
  };
  return Page(gtx, set_list_, [&](const Context& g) {
    // Below 720 dp the cards form one column with the look last. Wider, the look moves up under
    // the connection on the left. Of 864 dp, 24 go to the gap and the other 840 split 1.1 to 1
    // into 440 and 400.
    if (g.metric.PxToDp(float(g.constraints.max.w)) < 720) {
      return Stack(g, {connection, service, account, look}, 16);
    }
    return ColumnsWeighted(g, {connection, look}, {service, account}, 1.1f);
  });
}

// One line about updates and, where updating is supported, a button to check now. The click is
// read before drawing, as elsewhere on the page.
gfx::Dimensions UI::UpdateFacts(const gfx::Context& gtx, const ipc::Status& s,
                                const std::string& busy) {
  if (upd_check_.Clicked(gtx)) {
    Act("check", [this](const base::Context& ctx) { return b_->CheckUpdate(ctx); });
  }
  std::string text;
  // The order matters: the later branches read s.update and rely on this test. A version found
  // wins over the time of the last check, and the last branch is for a build that can update but
  // has not checked yet.
  if (!s.update.has_value()) {
    text = "Эта сборка не обновляется из каталога";
  } else if (!s.update->version.empty()) {
    text = "Доступна версия " + s.update->version;
  } else if (!s.update->checked.IsZero()) {
    text = "Установлена последняя версия · проверено " + DayTime(s.update->checked);
  } else {
    text = "Обновления проверяются при запуске и раз в час";
  }
  std::vector<Widget> ws = {
      [&](const Context& g) { return MutedText(th_, g, th_.typography.body_sm, text); }};
  // Without update data there is nothing to check, so only the text remains.
  if (s.update.has_value()) {
    ws.push_back(Loose([&](const Context& g) {
      design::ButtonStyle b = design::Button(
          th_, upd_check_, busy == "check" ? "Проверяем…" : "Проверить обновления");
      b.variant = design::ButtonVariant::kOutlined;
      b.icon = "refresh";
      b.disabled = !busy.empty();
      return b.Layout(g);
    }));
  }
  return Stack(gtx, ws, 12);
}

// Returns empty dimensions when closed and right after either button is accepted, so the dialog is
// not drawn again in the frame that closes it.
gfx::Dimensions UI::LogoutDialog(const gfx::Context& gtx, const std::string& busy) {
  if (!confirm_.IsOpen()) return {};
  if (cancel_.Clicked(gtx)) {
    confirm_.Close();
    return {};
  }
  // A click while another action runs is dropped and the dialog stays open.
  if (do_logout_.Clicked(gtx) && busy.empty()) {
    // The checkbox is read now and copied, since the closure may run after the user has opened the
    // dialog again and changed it.
    bool forget = forget_.value();
    confirm_.Close();
    Act("logout", [this, forget](const base::Context& ctx) { return b_->Logout(ctx, forget); });
    return {};
  }
  design::DialogStyle d = design::Dialog(th_, confirm_, "Выйти из аккаунта?");
  d.icon = "logout";
  d.width = 420;
  d.actions = {[&](const Context& g) {
                 design::ButtonStyle b = design::Button(th_, cancel_, "Отмена");
                 b.variant = design::ButtonVariant::kText;
                 return b.Layout(g);
               },
               [&](const Context& g) {
                 design::ButtonStyle b = design::Button(th_, do_logout_, "Выйти");
                 b.variant = design::ButtonVariant::kDanger;
                 b.disabled = !busy.empty();
                 return b.Layout(g);
               }};
  return d.Layout(gtx, [&](const Context& g) {
    return Stack(g,
                 {[&](const Context& g) {
                    return MutedText(th_, g, th_.typography.body_md,
                                     "Защищённое подключение выключится. Войти снова можно в "
                                     "любой момент.");
                  },
                  [&](const Context& g) {
                    design::CheckboxStyle cb =
                        design::Checkbox(th_, forget_, "Удалить этот компьютер из аккаунта");
                    cb.description =
                        "Освободит место в лимите устройств. Без этого при следующем входе "
                        "компьютер получит то же устройство";
                    return cb.Layout(g);
                  }},
                 12);
  });
}

// True when the service is newer than this window or an update is on offer. UpdateBanner must be
// called only when this holds: with neither, it would read an update that does not exist.
bool UI::HasUpdateBanner(const ipc::Status& s) const {
  bool newer = Newer(s.daemon_version, version_);
  return newer || (s.update.has_value() && !s.update->version.empty());
}

// Picks a title, a text, an optional progress bar and an optional button by state, then paints
// them. A newer service comes first, whatever the update says, because the window must be
// restarted before the rest matters.
gfx::Dimensions UI::UpdateBanner(const gfx::Context& gtx, const ipc::Status& s,
                                 const std::string& busy) {
  bool newer = Newer(s.daemon_version, version_);
  const ipc::Update* u = s.update.has_value() ? &*s.update : nullptr;
  // One button serves three labels. An installable update is started or retried through the
  // service; any other opens its page for a manual download.
  if (u != nullptr && upd_install_.Clicked(gtx)) {
    if (u->installable) {
      Act("update", [this](const base::Context& ctx) { return b_->InstallUpdate(ctx); });
    } else {
      (void)open_url(u->page_url);
    }
  }
  if (upd_restart_.Clicked(gtx) && restart) restart();

  std::string title, text;
  Widget extra = nullptr, button = nullptr;
  auto make_button = [&](design::Clickable& c, std::string label, std::string icon) {
    // The label and icon are owned by the closure, as make_button's parameters end with the call.
    // `c` refers to a member and may stay a reference.
    return [&, label = std::move(label), icon = std::move(icon)](const Context& g) {
      design::ButtonStyle b = design::Button(th_, c, label);
      b.size = design::Size::kSmall;
      b.icon = icon;
      b.disabled = !busy.empty();
      return b.Layout(g);
    };
  };
  if (newer) {
    title = "Ombrix Connect обновлён до " + WithoutV(s.daemon_version);
    // The button needs a restart function; where none is set, the text asks the user to close and
    // reopen the window by hand.
    if (restart) {
      text = "Служба уже работает на новой версии. Перезапустите окно, чтобы открыть новое.";
      button = make_button(upd_restart_, "Перезапустить окно", "restart_alt");
    } else {
      text = "Служба уже работает на новой версии. Закройте окно и откройте его снова.";
    }
  } else if (u->state == "downloading") {
    title = "Скачиваем версию " + u->version;
    extra = [&](const Context& g) {
      design::ProgressStyle p = design::Progress(th_, &upd_progress_);
      // The bar takes percent, and progress is a fraction: 0.25 becomes 25.
      p.value = 100 * u->progress;
      p.label = "Файлы проверяются по подписи Ombrix";
      return p.Layout(g);
    };
  } else if (u->state == "installing") {
    title = "Устанавливаем версию " + u->version;
    text = "Служба перезапустится, подключение прервётся на несколько секунд.";
    // The installation reports no share done, so the bar gets no value.
    extra = [&](const Context& g) { return design::Progress(th_, nullptr).Layout(g); };
  } else {
    title = "Доступна версия " + u->version;
    if (u->mandatory) title += " — эта больше не поддерживается";
    // After a failure the error takes the place of the changelog, and the button below turns into
    // a retry. Otherwise up to three lines of the changelog keep the banner low.
    text = u->state == "failed" ? "Не получилось: " + u->error : FirstLines(u->changelog, 3);
    if (u->installable) {
      button = make_button(upd_install_, u->state == "failed" ? "Повторить" : "Обновить",
                           "system_update_alt");
    } else {
      button = make_button(upd_install_, "Скачать", "open_in_new");
    }
  }
  const auto& c = th_.colors;
  // The insets go in the order top, bottom, left, right, so the 16 is on the left, before the
  // icon. A null button leaves the whole row to the text.
  return Surface(
      gtx, c.primary_container,
      [&](const Context& g) {
        return RowOf(
            g,
            [&](const Context& g) {
              // The icon and the space have fixed widths and the text gets the rest, so a long
              // title wraps beside the icon, not under it.
              return gfx::Flex{}.Layout(
                  g, {gfx::Rigid([&](const Context& g) {
                        return design::Icon(th_, "system_update", true, c.on_primary_container, 22)
                            .Layout(g);
                      }),
                      gfx::Rigid([&](const Context& g) { return gfx::Spacer{12, 0}.Layout(g); }),
                      gfx::Flexed(1, [&](const Context& g) {
                        std::vector<Widget> ws = {[&](const Context& g) {
                          return Text(th_, g, th_.typography.title_sm, title,
                                      c.on_primary_container);
                        }};
                        // The downloading state sets no text, and a changelog may be empty. An
                        // empty line would still add a gap of 4, so it is left out.
                        if (!text.empty()) {
                          ws.push_back([&](const Context& g) {
                            return Text(th_, g, th_.typography.body_sm, text,
                                        c.on_primary_container);
                          });
                        }
                        // Null unless an update is being downloaded or installed, so the test
                        // keeps an empty widget from being called.
                        if (extra) ws.push_back(extra);
                        return Stack(g, ws, 4);
                      })});
            },
            button);
      },
      design::tokens::Round(20), {14, 14, 16, 14});
}

}  // namespace ombrix::ui
