#include "base/error.h"

#include <ostream>

namespace ombrix::base {

Error Error::New(std::string text) {
  return Error(std::make_shared<Node>(Node{std::move(text), {}, {}}));
}

Error Error::Wrap(std::string_view context, Error cause) {
  if (cause.ok()) return cause;
  std::string text;
  text.reserve(context.size() + 2 + cause.text().size());
  text.append(context).append(": ").append(cause.text());
  return Error(std::make_shared<Node>(Node{std::move(text), std::move(cause), {}}));
}

Error Error::WithCause(std::string text, Error cause) {
  return Error(std::make_shared<Node>(Node{std::move(text), std::move(cause), {}}));
}

const std::string& Error::text() const {
  static const std::string empty;
  return node_ ? node_->text : empty;
}

const Error& Error::cause() const {
  static const Error none;
  return node_ ? node_->cause : none;
}

bool Error::Is(const Error& target) const {
  if (target.ok()) return ok();
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (n == target.node_.get()) return true;
  }
  return false;
}

std::ostream& operator<<(std::ostream& out, const Error& e) {
  return out << (e.ok() ? "<nil>" : e.text());
}

}  // namespace ombrix::base
