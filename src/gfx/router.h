// Input routing. After each frame the Router reads the frame's input areas and handlers from
// its Ops; window-level events queued afterwards are delivered to the handlers of that frame,
// and widgets read them (Events) while laying out the next one.
//
// Pointer events go to the topmost handler under the pointer that asks for their kind; they
// continue to handlers beneath only through areas marked with PassPointer, and never past a
// BlockPointer area. A press grabs: moves, the release and a cancel go to the handlers that
// received the press, wherever the pointer is. Keyboard, text and composition events go to the
// focused handler (Escape first to the topmost handler that asks for kEscape); Tab and
// Shift+Tab move the focus in recording order.
#pragma once

#include <map>
#include <optional>
#include <vector>

#include "gfx/event.h"
#include "gfx/ops.h"

namespace ombrix::gfx {

class Router {
 public:
  Router();
  ~Router();
  Router(const Router&) = delete;
  Router& operator=(const Router&) = delete;

  // Takes the input areas and handlers of a finished frame. Returns true when the new layout
  // changed what lies under the pointer so that handlers received enter or leave events.
  bool Frame(const Ops& ops);

  // Queues a window-level event. Returns true when some handler received an event (a new frame
  // is due then).
  bool Queue(const Event& e);
  // The pointer left the window or the window lost focus: grabs are cancelled, hovers left.
  bool CancelPointer();

  // Drains the events delivered to `tag`.
  std::vector<Event> Events(Tag tag);

  Tag focused() const { return focus_; }
  // Moves the keyboard focus to `tag` (nullptr clears it); the change is delivered as
  // FocusEvents. A tag that is not focusable in the last frame is still accepted.
  void RequestFocus(Tag tag);
  // Moves the focus to the next (+1) or previous (-1) focusable handler.
  void MoveFocus(int direction);
  // Activates `tag` as Enter would while it is focused (assistive tools' default action).
  void Activate(Tag tag);

  // The cursor of the topmost hovered handler.
  Cursor cursor() const { return cursor_; }
  // The caret rectangle (window pixels) of the focused text-input handler, if there is one.
  std::optional<RectF> text_input() const;

  // Semantics recorded in the last frame, with their areas' bounds in window pixels.
  struct SemanticNode {
    Semantic semantic;
    RectF bounds;
  };
  const std::vector<SemanticNode>& semantics() const { return semantic_nodes_; }

  void set_clipboard(Clipboard* c) { clipboard_ = c; }
  Clipboard* clipboard() const { return clipboard_; }

  // True when a handler with this tag took part in the last frame.
  bool Present(Tag tag) const;

 private:
  struct Area;
  struct Handler;
  struct AreaCollector;
  std::vector<const Handler*> HitTest(PointF p, uint32_t kind) const;
  void Deliver(Tag tag, Event e);
  bool UpdateHover(PointF p, uint32_t modifiers);

  std::vector<Area> areas_;
  std::vector<Handler> handlers_;
  std::vector<Tag> focus_order_;
  std::map<Tag, RectF> text_inputs_;
  std::vector<SemanticNode> semantic_nodes_;
  std::map<Tag, std::vector<Event>> queue_;
  std::vector<Tag> hovered_;
  std::vector<Tag> grabbed_;
  std::optional<PointF> last_pointer_;
  Tag focus_ = nullptr;
  Cursor cursor_ = Cursor::kDefault;
  Clipboard* clipboard_ = nullptr;
};

}  // namespace ombrix::gfx
