// Errors as values. An Error is either empty (success) or a failure with a text and an
// optional cause; `ok()` tells which. Wrapping keeps the cause reachable, so a sentinel made
// once with Sentinel() is recognised by identity through any number of wraps, and a typed
// payload attached with WithPayload() can be found again with As<T>().
#pragma once

#include <fmt/format.h>

#include <any>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace ombrix::base {

class [[nodiscard]] Error {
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

// A fixed failure recognised by identity, made once and never destroyed, so threads still
// running while the process exits may keep using it:
// `const Error& ErrX = Sentinel("x");`.
inline const Error& Sentinel(std::string text) { return *new Error(Error::New(std::move(text))); }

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

// Propagation. In a function that returns Error or Result<T>:
//   OMBRIX_RETURN_IF_ERROR(Step());                   // Step() returns Error
//   OMBRIX_ASSIGN_OR_RETURN(auto value, Compute());   // Compute() returns Result<T>
// and the same with OMBRIX_CO_… in coroutines.
#define OMBRIX_RETURN_IF_ERROR(expr) OMBRIX_PROPAGATE_IMPL_(return, expr)
#define OMBRIX_CO_RETURN_IF_ERROR(expr) OMBRIX_PROPAGATE_IMPL_(co_return, expr)
#define OMBRIX_ASSIGN_OR_RETURN(lhs, expr) \
  OMBRIX_ASSIGN_IMPL_(return, OMBRIX_CONCAT_(ombrix_result_, __LINE__), lhs, expr)
#define OMBRIX_CO_ASSIGN_OR_RETURN(lhs, expr) \
  OMBRIX_ASSIGN_IMPL_(co_return, OMBRIX_CONCAT_(ombrix_result_, __LINE__), lhs, expr)

#define OMBRIX_PROPAGATE_IMPL_(ret, expr)                                     \
  do {                                                                        \
    if (::ombrix::base::Error ombrix_error_ = (expr); !ombrix_error_.ok()) { \
      ret ombrix_error_;                                                      \
    }                                                                         \
  } while (false)
#define OMBRIX_ASSIGN_IMPL_(ret, tmp, lhs, expr) \
  auto tmp = (expr);                             \
  if (!tmp.ok()) ret tmp.error();                \
  lhs = std::move(tmp).value()
#define OMBRIX_CONCAT_(a, b) OMBRIX_CONCAT_INNER_(a, b)
#define OMBRIX_CONCAT_INNER_(a, b) a##b
