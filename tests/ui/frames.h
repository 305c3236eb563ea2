// Frames of the whole interface drawn against one router, and the accessible nodes (buttons,
// switches, navigation items, progress bars) of the last frame, found by their labels.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "gfx/ops.h"
#include "gfx/router.h"
#include "ui/ui.h"

namespace ombrix::ui::testing {

class Frames {
 public:
  explicit Frames(UI& ui, gfx::Size size = {1120, 780}) : ui_(ui), size_(size) {}

  void Frame();
  // Labels of the last frame's accessible nodes, in drawing order.
  std::vector<std::string> Labels() const;
  bool Has(const std::string& label) const;
  // The value (an editor's text) of the first node labelled `label`.
  std::string Value(const std::string& label) const;
  // The window bounds of the first node labelled `label` (empty when none).
  gfx::RectF Bounds(const std::string& label) const;
  // Activates the node labelled `label` as a click would and draws the frames that handle it;
  // false when no such node was drawn.
  bool Click(const std::string& label);
  // The same for the last node so labelled (a dialog's button over the page's).
  bool ClickLast(const std::string& label);
  // Focuses the node labelled `label` (an editor) and types `text` into it.
  bool Type(const std::string& label, const std::string& text);
  // Draws frames until `label` appears (or disappears) or `timeout` passes.
  bool WaitFor(const std::string& label, bool present = true,
               std::chrono::milliseconds timeout = std::chrono::seconds(10));

  gfx::Time now = gfx::Time(std::chrono::seconds(1'800'000'000));

 private:
  UI& ui_;
  gfx::Size size_;
  gfx::Ops ops_;
  gfx::Router router_;
};

}  // namespace ombrix::ui::testing
