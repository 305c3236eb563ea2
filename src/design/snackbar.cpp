/*
 * Shows queued messages one at a time and draws the current one over the window's content. Each
 * Layout call takes the next message if none is current, reads the buttons and the clock, advances
 * the tween, and then draws. A message leaves in two steps: a flag starts the fade-out, and the
 * message is dropped once the tween reaches 0. The next one waits for that, so two never overlap.
 */
#include "design/snackbar.h"

#include <algorithm>

#include "design/draw.h"
#include "design/icon.h"
#include "design/label.h"

namespace ombrix::design {

gfx::Dimensions SnackbarHost::Layout(const Theme& th, const gfx::Context& gtx) {
  if (!current_ && !queue_.empty()) {
    current_ = std::move(queue_.front());
    queue_.pop_front();
    // A zero or negative duration is replaced here. The time runs from the first frame on screen,
    // not from when the message was queued.
    if (current_->duration.count() <= 0) current_->duration = current_->action.empty() ? 4s : 10s;
    shown_ = gtx.now;
    leaving_ = false;
    // Puts the tween at 0 with no duration, so the animation to 1 below starts from hidden rather
    // than from the last message's state.
    t_.Reset();
    (void)t_.Animate(gtx, 0, {}, tokens::kEaseEmphasized);
  }
  if (!current_) return {};
  SnackbarMessage& m = *current_;
  if (action_.Clicked(gtx)) {
    // The callback may call Show: that changes the queue alone, so m stays valid.
    if (m.on_action) m.on_action();
    StartLeaving();
  }
  if (close_.Clicked(gtx)) StartLeaving();
  gfx::Time due = shown_ + std::chrono::duration_cast<gfx::Time::duration>(m.duration);
  if (gtx.now >= due) StartLeaving();
  // Asks for a frame at the deadline, as an idle window might otherwise not redraw and the message
  // would stay.
  if (!leaving_) gtx.InvalidateAt(due);

  float t = leaving_ ? t_.Animate(gtx, 0, 120ms, tokens::kEaseAccelerate)
                     : t_.Animate(gtx, 1, 220ms, tokens::kEaseEmphasized);
  // Resetting ends the life of m, so nothing below may run. The extra frame lets the next message
  // start.
  if (leaving_ && t <= 0) {
    current_.reset();
    gtx.Invalidate();
    return {};
  }

  const tokens::Colors& c = th.colors;
  gfx::Size win = gtx.constraints.max;
  // Leaves 16 dp on each side of a narrow window: 400 wide gives 368 at one pixel per dp.
  int max_w = std::max(0, std::min(gtx.Dp(560), win.w - gtx.Dp(32)));
  // The message's own icon wins over the tone's; a neutral message without one shows none.
  std::string icon = m.icon;
  gfx::Color icon_color = c.inverse_primary;
  if (m.tone == SnackbarTone::kSuccess) {
    icon_color = c.success;
    if (icon.empty()) icon = "check_circle";
  } else if (m.tone == SnackbarTone::kError) {
    icon_color = c.error;
    if (icon.empty()) icon = "error";
  }
  // The 28 dp are the padding inside the surface, 16 on the left and 12 on the right.
  int row_w = std::max(0, max_w - gtx.Dp(28));

  auto glyph = [&](const gfx::Context& g) {
    return Icon(th, icon, false, icon_color, 20).Layout(g);
  };
  auto gap = [](const gfx::Context& g) { return gfx::Dimensions{{g.Dp(16), 0}, 0}; };
  auto text = [&](const gfx::Context& g) {
    LabelStyle l = Label(th, th.typography.body_md, m.text);
    l.color = c.inverse_on_surface;
    return l.Layout(g);
  };
  auto action = [&](const gfx::Context& g) {
    ClickStyle cs;
    cs.corners = tokens::kShapeFull;
    cs.layer_color = c.inverse_primary;
    cs.theme = &th;
    cs.label = m.action;
    return action_.Layout(g, cs, [&](const gfx::Context& g) {
      return gfx::Inset{8, 12, 8, 12}.Layout(g, [&](const gfx::Context& g) {
        LabelStyle l = Label(th, th.typography.label_lg, m.action);
        l.color = c.inverse_primary;
        l.max_lines = 1;
        return l.Layout(g);
      });
    });
  };
  auto close = [&](const gfx::Context& g) {
    ClickStyle cs;
    cs.corners = tokens::kShapeFull;
    cs.layer_color = c.inverse_on_surface;
    cs.theme = &th;
    cs.label = th.Str("close");
    return close_.Layout(g, cs, [&](const gfx::Context& g) {
      return gfx::Inset::Uniform(6).Layout(g, [&](const gfx::Context& g) {
        return Icon(th, "close", false, tokens::WithAlpha(c.inverse_on_surface, 0.8f), 18)
            .Layout(g);
      });
    });
  };
  bool has_icon = !icon.empty(), has_action = !m.action.empty();
  gfx::Flex row{.alignment = gfx::Alignment::kMiddle};
  gfx::Context row_gtx = gtx.WithConstraints({{row_w, 0}, {row_w, win.h}});
  // The layout reads clicks; drawing happens below, inside the placement.
  Recorded content = Record(row_gtx, [&](const gfx::Context& g) {
    return row.Layout(
        g, {gfx::Rigid(has_icon ? gfx::Widget(glyph) : gfx::Widget()),
            gfx::Rigid(has_icon ? gfx::Widget(gap) : gfx::Widget()), gfx::Flexed(1, text),
            gfx::Rigid(has_action ? gfx::Widget(gap) : gfx::Widget()),
            gfx::Rigid(has_action ? gfx::Widget(action) : gfx::Widget()), gfx::Rigid(gap),
            gfx::Rigid(close)});
  });
  gfx::Size surface{content.dims.size.w + gtx.Dp(28),
                    std::max(gtx.Dp(48), content.dims.size.h + gtx.Dp(24))};
  int x = (win.w - surface.w) / 2;
  // Rests 24 dp above the bottom edge and starts 16 dp lower. In a window 800 high, a 48 high
  // surface slides from 744 to 728.
  float y = float(win.h - gtx.Dp(24) - surface.h) + (1 - t) * gtx.metric.DpF(16);
  gfx::Scope at = gfx::PushOffset(*gtx.ops, gfx::PointF{float(x), std::round(y)});
  // Declared outside the if so that the opacity lasts for all the drawing below.
  gfx::Scope fade;
  if (t < 1) fade = gfx::PushOpacity(*gtx.ops, std::max(0.0f, t));
  tokens::Corners corners = tokens::Round(8);
  Shadow(th, gtx, surface, 3, corners);
  Fill(gtx, surface, c.inverse_surface, corners);
  At(gtx, content, {gtx.Dp(16), (surface.h - content.dims.size.h) / 2});
  return {win, 0};
}

}  // namespace ombrix::design
