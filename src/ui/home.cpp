// The home page: update banner, problem card, connection card with the power button,
// locations, session traffic and subscription.
#include <fmt/format.h>

#include <chrono>

#include "design/draw.h"
#include "design/icon.h"
#include "design/label.h"
#include "ipc/client.h"
#include "ui/format.h"
#include "ui/layout.h"
#include "ui/ui.h"

namespace ombrix::ui {
namespace {

namespace tk = design::tokens;

struct Fix {
  const char* label = nullptr;  // no button when null
  const char* url = nullptr;    // null: the action "refresh"
};

// Only the listed codes get a button; for others the empty Fix lets Problem show the message
// alone, across the full width.
Fix FixFor(const std::string& code) {
  if (code == "error" || code == "network" || code == "offline" || code == "no_servers") {
    return {"Повторить", nullptr};
  }
  if (code == "no_access" || code == "traffic_limit") return {"Открыть кассу", kPaymentPage};
  if (code == "device_limit") return {"Мои устройства", kDashboardPage};
  return {};
}

}  // namespace

// Runs once per frame: it first acts on clicks (fix_ is left to Problem), then describes the page.
// The click state lives in members such as toggle_ and servers_, which outlast the frame, while
// the styles drawn around them are built anew. Parts that don't apply to the status stay null and
// are skipped by Stack. The lambdas refer to `s` and `busy` and so must not be kept after the
// call.
gfx::Dimensions UI::Home(const gfx::Context& gtx, const ipc::Status& s, const std::string& busy) {
  if (toggle_.Clicked(gtx)) Toggle();
  if (renew_.Clicked(gtx)) (void)open_url(kPaymentPage);
  if (devices_.Clicked(gtx)) (void)open_url(kDashboardPage);
  if (s.state == "connected") {
    // Asks for the next frame at the coming whole second, so the session clock in Traffic keeps
    // counting without input: at 12:00:05.3 the next is due at 12:00:06. Each connected frame
    // renews the request, and the requests stop once the state changes.
    auto secs = std::chrono::floor<std::chrono::seconds>(gtx.now);
    gtx.InvalidateAt(secs + std::chrono::seconds(1));
  }
  // Locations takes the address of servers_[i] without a check, so the list has to be grown here,
  // before any row is laid out. It isn't shortened when servers disappear; rows and click state
  // are paired by position.
  if (!s.servers.empty()) {
    while (servers_.size() < s.servers.size()) servers_.emplace_back();
    // An empty selection stands for the automatic choice. Clicking the row that is already
    // selected doesn't call Select, but Clicked comes first in both conditions and so is called
    // for that row too.
    if (auto_.Clicked(gtx) && !s.selected.empty()) Select("");
    for (size_t i = 0; i < s.servers.size(); ++i) {
      if (servers_[i].Clicked(gtx) && s.servers[i].name != s.selected) Select(s.servers[i].name);
    }
  }

  Widget banner = nullptr, problem = nullptr, locations = nullptr, plan = nullptr;
  if (HasUpdateBanner(s)) banner = [&](const Context& g) { return UpdateBanner(g, s, busy); };
  if (!s.error.empty()) problem = [&](const Context& g) { return Problem(g, s); };
  Widget connection = [&](const Context& g) { return Connection(g, s, busy); };
  if (!s.servers.empty()) locations = [&](const Context& g) { return Locations(g, s); };
  Widget traffic = [&](const Context& g) { return Traffic(g, s); };
  // Plan reads the access record without a test of its own, so this check is what allows the call.
  if (s.access.has_value()) plan = [&](const Context& g) { return Plan(g, s); };

  return Page(gtx, home_list_, [&](const Context& g) {
    // The width is compared in dp, so the switch doesn't depend on the display scale: 1400 px at 2
    // px per dp is 700 dp and gives one column. In two columns the locations stand alone on the
    // right.
    if (g.metric.PxToDp(float(g.constraints.max.w)) < 720) {
      return Stack(g, {banner, problem, connection, locations, traffic, plan}, 16);
    }
    return ColumnsWeighted(g, {banner, problem, connection, traffic, plan}, {locations}, 1.1f);
  });
}

gfx::Dimensions UI::Problem(const gfx::Context& gtx, const ipc::Status& s) {
  Fix fix = FixFor(s.error_code);
  // fix_ serves whichever button the current code calls for, so its click is judged by this
  // frame's code. It is read only when there is a button.
  if (fix.label != nullptr && fix_.Clicked(gtx)) {
    if (fix.url != nullptr) {
      (void)open_url(fix.url);
    } else {
      Act("refresh", [this](const base::Context& ctx) { return b_->Refresh(ctx); });
    }
  }
  return Surface(
      gtx, th_.colors.error_container,
      [&](const Context& g) {
        Widget button = nullptr;
        if (fix.label != nullptr) {
          button = [&](const Context& g) {
            design::ButtonStyle b = design::Button(th_, fix_, fix.label);
            b.variant = design::ButtonVariant::kTonal;
            b.size = design::Size::kSmall;
            return b.Layout(g);
          };
        }
        return RowOf(
            g,
            [&](const Context& g) {
              return gfx::Flex{.alignment = gfx::Alignment::kMiddle}.Layout(
                  g, {gfx::Rigid([&](const Context& g) {
                        return design::Icon(th_, "error", true, th_.colors.on_error_container, 22)
                            .Layout(g);
                      }),
                      gfx::Rigid([&](const Context& g) {
                        return gfx::Spacer{12, 0}.Layout(g);
                      }),
                      gfx::Flexed(1, [&](const Context& g) {
                        return Text(th_, g, th_.typography.body_md, s.error,
                                    th_.colors.on_error_container);
                      })});
            },
            button);
      },
      tk::Round(20), {12, 12, 16, 12});
}

gfx::Dimensions UI::Connection(const gfx::Context& gtx, const ipc::Status& s,
                               const std::string& busy) {
  bool connected = s.state == "connected";
  bool working = s.state == "connecting" || busy == "connect" || busy == "disconnect";
  struct Texts {
    const char* title;
    const char* caption;
    const char* badge;
    design::BadgeTone tone;
  };
  // The order decides when several conditions hold. During a disconnect the state may still be
  // "connected", so `busy` is tested first and the card reads "Отключение…"; in the same way a
  // pending connect wins over the old state. Any state not named here ends up as "Отключено".
  Texts t =
      busy == "disconnect" ? Texts{"Отключение…", "Возвращаем обычный маршрут", "отключение",
                                   design::BadgeTone::kPrimary}
      : s.state == "connecting" || busy == "connect"
          ? Texts{"Подключение…", "Поднимаем защищённый канал", "подключение",
                  design::BadgeTone::kPrimary}
      : connected
          ? Texts{"Подключено", "Трафик идёт через Ombrix", "защищено", design::BadgeTone::kSuccess}
          : Texts{"Отключено", "Нажмите, чтобы подключиться", "выкл", design::BadgeTone::kNeutral};
  design::CardStyle card = design::Card(th_);
  card.beak = true;
  card.padding = th_.width_dp() < 600 ? 20 : 32;
  return card.Layout(gtx, [&](const Context& g) {
    std::vector<Widget> ws = {
        [&](const Context& g) {
          return RowOf(
              g, [&](const Context& g) { return MutedText(th_, g, th_.typography.overline, "статус"); },
              [&](const Context& g) { return design::Badge(th_, t.badge, t.tone).Layout(g); });
        },
        [&](const Context& g) {
          return Centered(g, [&](const Context& g) { return Power(g, connected, working); });
        },
        [&](const Context& g) {
          return Centered(g, [&](const Context& g) {
            return design::Column(
                g, 4,
                {[&](const Context& g) {
                   return Centered(g, [&](const Context& g) {
                     return Text(th_, g, th_.typography.headline_lg, t.title,
                                 th_.colors.on_surface);
                   });
                 },
                 [&](const Context& g) {
                   return Centered(g, [&](const Context& g) {
                     return MutedText(th_, g, th_.typography.body_md, t.caption);
                   });
                 }});
          });
        },
    };
    // Depends on the state alone, so the server row stays visible during a disconnect until the
    // state leaves "connected".
    if (connected && !s.active.empty()) {
      ws.push_back([&](const Context& g) { return CurrentServer(g, s); });
    }
    return Stack(g, ws, 20);
  });
}

// Draws the round power button by hand in a square of 164 dp, from back to front: halo or outline,
// disc, hover tint, icon, progress ring. `working` is tested before `connected` for the colours,
// so a connection being closed already looks busy. The click is not handled here but at the start
// of Home.
gfx::Dimensions UI::Power(const gfx::Context& gtx, bool connected, bool working) {
  constexpr float kD = 164, kMain = 136;
  const auto& c = th_.colors;
  gfx::Color main = working ? c.primary_container : connected ? c.primary : c.surface_container_highest;
  gfx::Color icon = working     ? c.on_primary_container
                    : connected ? c.on_primary
                                : c.on_surface_variant;
  bool filled = connected;
  gfx::AreaOptions opts;
  opts.semantic.role = gfx::Role::kButton;
  opts.semantic.label = connected || working ? "Отключить" : "Подключить";
  return toggle_.area.Layout(
      gtx,
      [&](const Context& g) {
        int d = g.Dp(kD);
        float dp = g.metric.px_per_dp;
        // Behind the disc: when connected, a full-size halo, which shows 14 dp around the disc
        // ((164 - 136) / 2); when disconnected, a circle of 140 dp starting at 12, which shows as
        // a 2 dp outline. While working there is neither, since the progress ring takes the outer
        // edge.
        if (!working && connected) {
          FillCircle(g, 0, kD * dp, c.primary_container);
        } else if (!working) {
          FillCircle(g, 12 * dp, (kMain + 4) * dp, c.outline_variant);
        }
        FillCircle(g, (kD - kMain) / 2 * dp, kMain * dp, main);
        float alpha = toggle_.Pressed() ? 0.10f : toggle_.Hovered() ? 0.08f : 0;
        if (alpha > 0) {
          FillCircle(g, (kD - kMain) / 2 * dp, kMain * dp, design::tokens::WithAlpha(icon, alpha));
        }
        design::Recorded ic = design::Record(g, [&](const Context& g) {
          return design::Icon(th_, "power_settings_new", filled, icon, 56).Layout(g);
        });
        design::Centered(g, ic, {d, d});
        if (working) {
          design::Recorded pr = design::Record(g, [&](const Context& g) {
            design::ProgressStyle p = design::Progress(th_, nullptr);
            p.circular = true;
            p.size = kD;
            p.thickness = 4;
            p.color = c.primary;
            return p.Layout(g);
          });
          design::Centered(g, pr, {d, d});
        }
        // The size is the same in each state, so the texts below don't shift when the connection
        // changes.
        return gfx::Dimensions{{d, d}, 0};
      },
      opts);
}

gfx::Dimensions UI::CurrentServer(const gfx::Context& gtx, const ipc::Status& s) {
  const ipc::Server* active = nullptr;
  // Looks up the record behind s.active. If the list has no such name the pointer stays null, and
  // the row still shows the name and its code, just without a ping.
  for (const auto& srv : s.servers) {
    if (srv.name == s.active) active = &srv;
  }
  // A ping is shown only for a server known to respond: `alive` may have no value yet, or be
  // false. This test also guards the later use of active->delay.
  bool ping = active != nullptr && active->alive.has_value() && *active->alive;
  return Surface(
      gtx, th_.colors.surface,
      [&](const Context& g) {
        return gfx::Flex{.alignment = gfx::Alignment::kMiddle}.Layout(
            g, {gfx::Rigid([&](const Context& g) { return Code(g, s.active, 44); }),
                gfx::Rigid([&](const Context& g) {
                  return gfx::Spacer{16, 0}.Layout(g);
                }),
                gfx::Flexed(1,
                            [&](const Context& g) {
                              return design::Column(
                                  g, 2,
                                  {[&](const Context& g) {
                                     return Text(th_, g, th_.typography.title_md,
                                                 ipc::Display(s.active), th_.colors.on_surface, 1);
                                   },
                                   [&](const Context& g) {
                                     return MutedText(th_, g, th_.typography.body_sm,
                                                      s.selected.empty()
                                                          ? "Самая быстрая, выбрана автоматически"
                                                          : "Выбрана вами");
                                   }});
                            }),
                gfx::Rigid([&](const Context& g) -> gfx::Dimensions {
                  if (!ping) return {};
                  return gfx::Flex{.axis = gfx::Axis::kVertical, .alignment = gfx::Alignment::kEnd}
                      .Layout(g, {gfx::Rigid([&](const Context& g) {
                                    return Mono(th_, g, 15, fmt::format("{} мс", active->delay),
                                                th_.colors.on_surface);
                                  }),
                                  gfx::Rigid([&](const Context& g) {
                                    return MutedText(th_, g, th_.typography.body_sm, "пинг");
                                  })});
                })});
      },
      design::tokens::Round(16), {12, 12, 12, 16});
}

gfx::Dimensions UI::Code(const gfx::Context& gtx, const std::string& name, float size) {
  std::string country = ipc::Country(name);
  const auto& c = th_.colors;
  // Icon and letters scale with the tile: size 44 gives an icon of 22 or text of about 14.
  return Tile(gtx, size, design::tokens::Round(12), c.secondary_container, [&](const Context& g) {
    if (country.empty()) {
      return design::Icon(th_, "public", false, c.on_secondary_container, 0.5f * size).Layout(g);
    }
    return Mono(th_, g, 0.32f * size, country, c.on_secondary_container, 600);
  });
}

// Lists the automatic choice followed by one row per server, as a radio group driven by
// s.selected: empty checks the first row, a name checks the matching server. The rows only attach
// their click state; Home reads it and calls Select, and the mark moves once the status carries
// the new selection.
gfx::Dimensions UI::Locations(const gfx::Context& gtx, const ipc::Status& s) {
  design::CardStyle card = design::Card(th_);
  card.padding = 12;
  return card.Layout(gtx, [&](const Context& g) {
    return gfx::Inset{8, 0, 0, 0}.Layout(g, [&](const Context& g) {
      std::vector<Widget> ws;
      ws.push_back([&](const Context& g) {
        return gfx::Inset{0, 8, 8, 8}.Layout(g, [&](const Context& g) {
          return RowOf(
              g,
              [&](const Context& g) {
                return Text(th_, g, th_.typography.title_lg, "Локации", th_.colors.on_surface);
              },
              [&](const Context& g) {
                return Mono(th_, g, 13, fmt::format("{} доступно", s.servers.size()),
                            th_.colors.on_surface_variant);
              });
        });
      });
      ws.push_back([&](const Context& g) {
        design::ListItemStyle li = design::ListItem(th_, "Лучшая локация");
        li.overline = "авто";
        li.leading_icon = "bolt";
        li.supporting = s.selected.empty() && s.state == "connected" && !s.active.empty()
                            ? "Сейчас: " + ipc::Display(s.active)
                            : "Самый быстрый сервер на момент подключения";
        li.selected = s.selected.empty();
        li.trailing_icon = li.selected ? "radio_button_checked" : "radio_button_unchecked";
        li.click = &auto_;
        return li.Layout(g);
      });
      for (size_t i = 0; i < s.servers.size(); ++i) {
        // `i` is copied because the lambda runs after the loop has ended; a reference to it would
        // dangle.
        ws.push_back([&, i](const Context& g) {
          const ipc::Server& srv = s.servers[i];
          design::ListItemStyle li = design::ListItem(th_, ipc::Display(srv.name));
          li.overline = ipc::Country(srv.name);
          li.leading_icon = "public";
          li.selected = srv.name == s.selected;
          li.trailing_icon = li.selected ? "radio_button_checked" : "radio_button_unchecked";
          li.click = &servers_[i];
          // Three cases: not measured yet, responding with a delay, and not responding. The value
          // must exist before it is read, hence the order.
          li.supporting = !srv.alive.has_value() ? "Пинг появится после подключения"
                          : *srv.alive ? fmt::format("Пинг {} мс", srv.delay)
                                       : "Не отвечает";
          return li.Layout(g);
        });
      }
      return Stack(g, ws, 2);
    });
  });
}

gfx::Dimensions UI::Traffic(const gfx::Context& gtx, const ipc::Status& s) {
  // The card keeps its place without a session and shows a hint, so counters from an earlier one
  // aren't displayed.
  if (s.state != "connected") {
    return Section(th_, gtx, "трафик за сессию", nullptr,
                   {[&](const Context& g) {
                     return design::Column(
                         g, 2,
                         {[&](const Context& g) {
                            return Text(th_, g, th_.typography.title_md, "Нет активной сессии",
                                        th_.colors.on_surface);
                          },
                          [&](const Context& g) {
                            return MutedText(th_, g, th_.typography.body_sm,
                                             "Счётчик запустится после подключения");
                          }});
                   }},
                   false);
  }
  // Returns a widget that Pair runs later, so icon, label and value are copied, while the theme,
  // which outlives the frame, is held by reference.
  auto cell = [&](const char* icon, const char* label, int64_t value) {
    return [&th = th_, icon, label, value](const Context& g) {
      return design::Column(
          g, 6,
          {[&](const Context& g) {
             return WithIcon(th, g, icon, [&](const Context& g) {
               return MutedText(th, g, th.typography.body_sm, label);
             });
           },
           [&](const Context& g) { return Mono(th, g, 26, Bytes(value), th.colors.on_surface); }});
    };
  };
  return Section(
      th_, gtx, "трафик за сессию",
      [&](const Context& g) {
        // Uses the frame's time rather than the system clock, so it agrees with the redraw Home
        // schedules and with a fixed `now`: 3661 seconds after connecting it reads 01:01:01.
        return Mono(th_, g, 13, Clock(s.connected_at, g.now), th_.colors.on_surface_variant);
      },
      {[&](const Context& g) {
        return Pair(g, cell("arrow_downward", "Получено", s.down), 16,
                    cell("arrow_upward", "Отправлено", s.up));
      }},
      false);
}

gfx::Dimensions UI::Plan(const gfx::Context& gtx, const ipc::Status& s) {
  const ipc::Access& a = *s.access;
  std::string title = !a.active ? "Подписка не активна" : a.plan.empty() ? "Connect" : a.plan;
  std::vector<Widget> ws;
  ws.push_back([&](const Context& g) {
    Widget until = nullptr;
    // A zero time means no end date; then neither the date here nor the days left below are shown.
    if (!a.expires_at.IsZero()) {
      until = [&](const Context& g) {
        return Mono(th_, g, 14, "до " + Date(a.expires_at), th_.colors.on_surface_variant);
      };
    }
    return RowOf(
        g, [&](const Context& g) { return Text(th_, g, th_.typography.title_lg, title, th_.colors.on_surface); },
        until);
  });
  ws.push_back([&](const Context& g) {
    // A limit of zero or less counts as none. Returning early also keeps the division below from a
    // zero divisor.
    if (a.traffic_limit <= 0) {
      return MutedText(th_, g, th_.typography.body_sm,
                       "Трафик за месяц: " + Bytes(a.traffic_used) + ", без лимита");
    }
    design::ProgressStyle p = design::Progress(th_, &usage_);
    // Converted before dividing, since integer division would give 0 for usage below the limit: 50
    // of 200 becomes 25.
    p.value = float(a.traffic_used) / float(a.traffic_limit) * 100.0f;
    p.label =
        fmt::format("Трафик за месяц: {} из {}", Bytes(a.traffic_used), Bytes(a.traffic_limit));
    return p.Layout(g);
  });
  if (!a.expires_at.IsZero() || a.device_limit > 0) {
    ws.push_back([&](const Context& g) {
      // An empty result rather than a null widget, because RowOf lays out its main part without a
      // test; only the trailing one may be null.
      Widget left = [&](const Context& g) -> gfx::Dimensions {
        if (a.expires_at.IsZero()) return {};
        return MutedText(th_, g, th_.typography.body_sm, DaysLeft(a.expires_at, g.now));
      };
      Widget right = nullptr;
      if (a.device_limit > 0) {
        right = [&](const Context& g) {
          return MutedText(th_, g, th_.typography.body_sm,
                           fmt::format("Устройства {} из {}", a.devices, a.device_limit));
        };
      }
      return RowOf(g, left, right);
    });
  }
  // Index 0 is the payment button and 1 the devices button. An inactive subscription changes the
  // wording to "Оформить" and fills the button; the click opens the same page in both cases.
  ws.push_back([&](const Context& g) {
    design::Flow flow{8, 8};
    return flow.Layout(g, 2, [&](const Context& g, int i) {
      if (i == 0) {
        design::ButtonStyle b = design::Button(th_, renew_, a.active ? "Продлить" : "Оформить");
        b.variant = a.active ? design::ButtonVariant::kTonal : design::ButtonVariant::kFilled;
        b.icon = "autorenew";
        return b.Layout(g);
      }
      design::ButtonStyle b = design::Button(th_, devices_, "Устройства");
      b.variant = design::ButtonVariant::kText;
      b.icon = "devices";
      return b.Layout(g);
    });
  });
  return Section(
      th_, gtx, "подписка",
      [&](const Context& g) {
        return a.active ? design::Badge(th_, "активна", design::BadgeTone::kSuccess).Layout(g)
                        : design::Badge(th_, "нет доступа", design::BadgeTone::kError).Layout(g);
      },
      ws, true);
}

}  // namespace ombrix::ui
