/*
 * Turns pointer and key events into clicks, toggles and choices that outlive a frame. Clickable
 * does the event work and counts completed clicks until Clicked takes them; Bool and Enum drain
 * that count in a loop and hold a change flag until their Update is called. Layout handles events
 * before it lays out the content, so the content sees the current state. Events are looked up by a
 * Clickable's address, so it must stay in place between frames.
 */
#include "gfx/widget.h"

namespace ombrix::gfx {

bool Clickable::Update(const Context& gtx) {
  // While disabled, events are left unread and hover and press are dropped, but clicks counted
  // earlier can still be taken.
  if (!gtx.source.Enabled()) {
    hovered_ = false;
    pressed_ = false;
    return clicks_ > 0;
  }
  for (const Event& e : gtx.source.Events(this)) {
    if (const auto* p = std::get_if<PointerEvent>(&e)) {
      switch (p->kind) {
        case PointerKind::kPress:
          if (p->buttons == 0 || (p->buttons & kPrimary) != 0) {
            pressed_ = true;
            press_clicks_ = p->clicks;
          }
          break;
        case PointerKind::kRelease:
          // size_ comes from the previous Layout, the area the user actually clicked on. The right
          // and bottom edges are outside: at width 100, x = 99.5 clicks and x = 100 does not.
          if (pressed_ && RectF::FromSize(size_).Contains(p->position)) ++clicks_;
          pressed_ = false;
          break;
        case PointerKind::kCancel:
          pressed_ = false;
          break;
        case PointerKind::kEnter:
          hovered_ = true;
          break;
        case PointerKind::kLeave:
          hovered_ = false;
          break;
        default:
          break;
      }
    } else if (const auto* k = std::get_if<KeyEvent>(&e)) {
      // Shift is allowed; Ctrl, Alt or Super leave the key to shortcuts.
      if (k->pressed && (k->key == Key::kEnter || k->key == Key::kSpace) &&
          (k->modifiers & (kCtrl | kAlt | kSuper)) == 0) {
        ++clicks_;
      }
    }
  }
  return clicks_ > 0;
}

bool Clickable::Clicked(const Context& gtx) {
  Update(gtx);
  if (clicks_ == 0) return false;
  --clicks_;
  return true;
}

Dimensions Clickable::Layout(const Context& gtx, const Widget& w, const AreaOptions& opts) {
  Update(gtx);
  if (gtx.ops == nullptr) return w(gtx);
  Ops& ops = *gtx.ops;
  // The content is recorded first because the input area needs its size, then replayed after the
  // area is closed, so it is not nested in that area.
  Macro m = Record(ops);
  Dimensions dims = w(gtx);
  CallOp content = m.Stop();
  size_ = dims.size;
  {
    Scope area = PushArea(ops, RectF::FromSize(dims.size));
    bool enabled = gtx.source.Enabled();
    if (enabled) {
      PointerInput(ops, this, kPress | kHover, opts.cursor);
      if (opts.focusable) FocusInput(ops, this);
    }
    if (opts.semantic.role != Role::kNone || !opts.semantic.label.empty() ||
        !opts.semantic.description.empty()) {
      Semantic s = opts.semantic;
      s.disabled = s.disabled || !enabled;
      s.focused = enabled && gtx.source.Focused(this);
      s.tag = this;
      AddSemantic(ops, std::move(s));
    }
  }
  content.Add(ops);
  return dims;
}

bool Bool::Update(const Context& gtx) {
  while (click_.Clicked(gtx)) {
    value = !value;
    changed_ = true;
  }
  // Also reports toggles made in Layout, once.
  bool c = changed_;
  changed_ = false;
  return c;
}

Dimensions Bool::Layout(const Context& gtx, const Widget& w, const AreaOptions& opts) {
  while (click_.Clicked(gtx)) {
    value = !value;
    changed_ = true;
  }
  AreaOptions o = opts;
  if (!o.semantic.checked) o.semantic.checked = value;
  return click_.Layout(gtx, w, o);
}

bool Enum::Update(const Context& gtx) {
  for (auto& [key, click] : keys_) {
    while (click.Clicked(gtx)) {
      if (value != key) {
        value = key;
        changed_ = true;
      }
    }
  }
  bool c = changed_;
  changed_ = false;
  return c;
}

std::optional<std::string> Enum::Hovered() const {
  for (const auto& [key, click] : keys_) {
    if (click.Hovered()) return key;
  }
  return std::nullopt;
}

std::optional<std::string> Enum::Focused(const Context& gtx) const {
  for (const auto& [key, click] : keys_) {
    if (click.Focused(gtx)) return key;
  }
  return std::nullopt;
}

bool Enum::Pressed(const std::string& key) const {
  // find, unlike operator[], adds no entry for an unknown key.
  auto it = keys_.find(key);
  return it != keys_.end() && it->second.Pressed();
}

Dimensions Enum::Layout(const Context& gtx, const std::string& key, const Widget& w,
                        const AreaOptions& opts) {
  // Map entries keep their address when others are inserted, so this reference and the event tags
  // stay valid.
  Clickable& click = keys_[key];
  // Every key's clicks first, so all keys of this frame see the same value.
  for (auto& [k, c] : keys_) {
    while (c.Clicked(gtx)) {
      if (value != k) {
        value = k;
        changed_ = true;
      }
    }
  }
  AreaOptions o = opts;
  if (o.semantic.role == Role::kNone) o.semantic.role = Role::kRadioButton;
  if (!o.semantic.selected) o.semantic.selected = value == key;
  return click.Layout(gtx, w, o);
}

}  // namespace ombrix::gfx
