// The layout context handed to every widget of a frame.
#pragma once

#include <string_view>
#include <vector>

#include "gfx/event.h"
#include "gfx/ops.h"
#include "gfx/router.h"
#include "gfx/unit.h"

namespace ombrix::gfx {

// Where a subtree's input comes from. A disabled source delivers nothing, reports no focus and
// ignores redraw requests. A source without a router is disabled: off-screen frames that should
// behave like live ones (animations asking for frames) give it a Router of their own.
class Source {
 public:
  Source() = default;
  explicit Source(Router* router) : router_(router) {}

  bool Enabled() const { return router_ != nullptr && enabled_; }
  Source Disabled() const {
    Source s = *this;
    s.enabled_ = false;
    return s;
  }

  std::vector<Event> Events(Tag tag) const;
  bool Focused(Tag tag) const;
  void RequestFocus(Tag tag) const;
  // The clipboard, or nullptr when there is none or the source is disabled.
  Clipboard* clipboard() const;
  Router* router() const { return router_; }

 private:
  Router* router_ = nullptr;
  bool enabled_ = true;
};

struct Context {
  Constraints constraints;
  Metric metric;
  Time now;                 // the frame time; all animation uses it
  std::string_view locale;  // BCP 47, such as "ru-RU"; owned by the window
  Ops* ops = nullptr;
  Source source;

  int Dp(float v) const { return metric.Dp(v); }
  int Sp(float v) const { return metric.Sp(v); }

  // A copy whose input source is disabled.
  Context Disabled() const {
    Context c = *this;
    c.source = source.Disabled();
    return c;
  }
  Context WithConstraints(Constraints cs) const {
    Context c = *this;
    c.constraints = cs;
    return c;
  }
  // Asks for another frame now, unless input is disabled.
  void Invalidate() const { InvalidateAt(now); }
  // Asks for a frame at `at`, unless input is disabled.
  void InvalidateAt(Time at) const {
    if (source.Enabled() && ops != nullptr) ops->RequestRedraw(at);
  }
};

}  // namespace ombrix::gfx
