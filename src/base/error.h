// Errors as values. An Error is either empty (success) or a failure with a text and an
// optional cause. Wrapping keeps the cause reachable, so a sentinel made once with
// Sentinel() is recognised by identity through any number of wraps, and a typed payload
// attached with WithPayload() can be found again with As<T>().
#pragma once

#include <fmt/format.h>

#include <any>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ombrix::base {

class Error {
 public:
  Error() = default;  // success

  // A plain failure with this text.
  static Error New(std::string text);
  // A failure with a typed payload (a Problem, an access failure, ...); As<T>() finds it.
  template <class T>
  static Error WithPayload(std::string text, T payload, Error cause = {});
  // "context: cause", keeping the cause recognisable. A success stays a success.
  static Error Wrap(std::string_view context, Error cause);
  // A failure with its own full text that still carries the cause (Go's "... %w ..." in the
  // middle of a text).
  static Error WithCause(std::string text, Error cause);

  bool ok() const { return node_ == nullptr; }
  explicit operator bool() const { return node_ != nullptr; }  // true for a failure

  // The full text; empty for success.
  const std::string& text() const;
  // The wrapped failure, or success when there is none.
  const Error& cause() const;

  // True when this failure or any failure it wraps is `target` itself.
  bool Is(const Error& target) const;

  // The first payload of type T along the chain, or nullptr.
  template <class T>
  const T* As() const;

  friend bool operator==(const Error& a, const Error& b) { return a.node_ == b.node_; }

 private:
  struct Node;
  explicit Error(std::shared_ptr<const Node> node) : node_(std::move(node)) {}
  std::shared_ptr<const Node> node_;
};

struct Error::Node {
  std::string text;
  Error cause;
  std::any payload;
};

template <class T>
Error Error::WithPayload(std::string text, T payload, Error cause) {
  return Error(std::make_shared<const Node>(
      Node{std::move(text), std::move(cause), std::any(std::move(payload))}));
}

template <class T>
const T* Error::As() const {
  for (const Node* n = node_.get(); n != nullptr; n = n->cause.node_.get()) {
    if (const T* p = std::any_cast<T>(&n->payload)) return p;
  }
  return nullptr;
}

// Writes the text, or "<nil>" for success (test output and diagnostics).
std::ostream& operator<<(std::ostream& out, const Error& e);

// A fixed failure recognised by identity: `static const Error ErrX = Sentinel("x");`.
inline Error Sentinel(std::string text) { return Error::New(std::move(text)); }

// fmt-style shorthand for a plain failure: Errorf("bad value {}", v).
template <class... Args>
Error Errorf(fmt::format_string<Args...> f, Args&&... args) {
  return Error::New(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace ombrix::base

template <>
struct fmt::formatter<ombrix::base::Error> : fmt::formatter<std::string_view> {
  auto format(const ombrix::base::Error& e, format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.ok() ? "<nil>" : e.text(), ctx);
  }
};
