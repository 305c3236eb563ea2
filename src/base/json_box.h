// A JSON value kept behind a pointer, for records that carry a whole document: a header that
// declares such a record then needs only the forward declaration of the JSON type.
#pragma once

#include <memory>

#include "base/json.h"

namespace ombrix::base {

// Owns one JSON value with value semantics: copies are deep and comparison is by content. An
// empty box (default-made or moved from) reads as null and allocates nothing until written.
class JsonBox {
 public:
  JsonBox() noexcept;
  JsonBox(Json value);  // NOLINT: implicit, a box stands in for the value it holds
  JsonBox(const JsonBox& other);
  JsonBox(JsonBox&& other) noexcept;
  JsonBox& operator=(const JsonBox& other);
  JsonBox& operator=(JsonBox&& other) noexcept;
  ~JsonBox();

  const Json& operator*() const;
  Json& operator*();
  const Json* operator->() const { return &**this; }
  Json* operator->() { return &**this; }

  friend bool operator==(const JsonBox& a, const JsonBox& b);

 private:
  std::unique_ptr<Json> value_;
};

}  // namespace ombrix::base
