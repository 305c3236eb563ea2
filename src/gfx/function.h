// A copyable callable with its captures stored inline. Layout code builds many short-lived
// closures per frame (one per child of every row, column and stack); std::function puts any
// capture larger than two pointers on the heap, this keeps up to kInline bytes in place and
// uses the heap only for larger ones.
#pragma once

#include <cstddef>
#include <functional>
#include <new>
#include <type_traits>
#include <utility>

namespace ombrix::gfx {

template <class Signature, size_t kInline = 64>
class InlineFunction;

template <class R, class... Args, size_t kInline>
class InlineFunction<R(Args...), kInline> {
 public:
  InlineFunction() = default;
  InlineFunction(std::nullptr_t) {}  // NOLINT: an empty function, like std::function

  template <class F>
  requires(!std::is_same_v<std::remove_cvref_t<F>, InlineFunction> &&
           std::is_invocable_r_v<R, std::remove_cvref_t<F>&, Args...>)
      InlineFunction(F&& f) {  // NOLINT: converts like std::function
    using T = std::remove_cvref_t<F>;
    if constexpr (std::is_pointer_v<T> || std::is_member_pointer_v<T>) {
      if (f == nullptr) return;
    }
    if constexpr (sizeof(T) <= kInline && alignof(T) <= alignof(std::max_align_t) &&
                  std::is_nothrow_move_constructible_v<T>) {
      new (buf_) T(std::forward<F>(f));
      vt_ = &kInlineTable<T>;
    } else {
      *reinterpret_cast<T**>(buf_) = new T(std::forward<F>(f));
      vt_ = &kHeapTable<T>;
    }
  }

  InlineFunction(const InlineFunction& o) : vt_(o.vt_) {
    if (vt_ != nullptr) vt_->copy(buf_, o.buf_);
  }
  InlineFunction(InlineFunction&& o) noexcept : vt_(o.vt_) {
    if (vt_ != nullptr) vt_->move(buf_, o.buf_);
    o.vt_ = nullptr;
  }
  InlineFunction& operator=(const InlineFunction& o) {
    if (this != &o) {
      InlineFunction copy(o);
      *this = std::move(copy);
    }
    return *this;
  }
  InlineFunction& operator=(InlineFunction&& o) noexcept {
    if (this != &o) {
      Reset();
      vt_ = o.vt_;
      if (vt_ != nullptr) vt_->move(buf_, o.buf_);
      o.vt_ = nullptr;
    }
    return *this;
  }
  ~InlineFunction() { Reset(); }

  R operator()(Args... args) const {
    return vt_->call(const_cast<unsigned char*>(buf_), std::forward<Args>(args)...);
  }
  explicit operator bool() const { return vt_ != nullptr; }

 private:
  struct Table {
    R (*call)(void*, Args...);
    void (*copy)(void* to, const void* from);
    void (*move)(void* to, void* from);  // leaves `from` destroyed
    void (*destroy)(void*);
  };

  template <class T>
  static constexpr Table kInlineTable{
      [](void* p, Args... a) -> R {
        return std::invoke(*static_cast<T*>(p), std::forward<Args>(a)...);
      },
      [](void* to, const void* from) { new (to) T(*static_cast<const T*>(from)); },
      [](void* to, void* from) {
        new (to) T(std::move(*static_cast<T*>(from)));
        static_cast<T*>(from)->~T();
      },
      [](void* p) { static_cast<T*>(p)->~T(); }};

  template <class T>
  static constexpr Table kHeapTable{
      [](void* p, Args... a) -> R {
        return std::invoke(**static_cast<T**>(p), std::forward<Args>(a)...);
      },
      [](void* to, const void* from) {
        *static_cast<T**>(to) = new T(**static_cast<T* const*>(from));
      },
      [](void* to, void* from) { *static_cast<T**>(to) = *static_cast<T**>(from); },
      [](void* p) { delete *static_cast<T**>(p); }};

  void Reset() {
    if (vt_ != nullptr) vt_->destroy(buf_);
    vt_ = nullptr;
  }

  alignas(std::max_align_t) unsigned char buf_[kInline];
  const Table* vt_ = nullptr;
};

}  // namespace ombrix::gfx
