/*
 * Passes a widget's queries to the router while the source is enabled; otherwise each method
 * returns an empty answer or does nothing.
 */
#include "gfx/context.h"

namespace ombrix::gfx {

std::vector<Event> Source::Events(Tag tag) const {
  if (!Enabled()) return {};
  return router_->Events(tag);
}

bool Source::Focused(Tag tag) const { return Enabled() && router_->focused() == tag; }

void Source::RequestFocus(Tag tag) const {
  if (Enabled()) router_->RequestFocus(tag);
}

Clipboard* Source::clipboard() const { return Enabled() ? router_->clipboard() : nullptr; }

}  // namespace ombrix::gfx
