#include "base/json_box.h"

#include <utility>

#include "base/json_full.h"

namespace ombrix::base {

JsonBox::JsonBox() noexcept = default;
JsonBox::JsonBox(Json value) : value_(std::make_unique<Json>(std::move(value))) {}
JsonBox::JsonBox(const JsonBox& other)
    : value_(other.value_ ? std::make_unique<Json>(*other.value_) : nullptr) {}
JsonBox::JsonBox(JsonBox&& other) noexcept = default;
JsonBox::~JsonBox() = default;

JsonBox& JsonBox::operator=(const JsonBox& other) {
  if (this != &other) value_ = other.value_ ? std::make_unique<Json>(*other.value_) : nullptr;
  return *this;
}
JsonBox& JsonBox::operator=(JsonBox&& other) noexcept = default;

const Json& JsonBox::operator*() const {
  static const Json kNull;
  return value_ ? *value_ : kNull;
}

Json& JsonBox::operator*() {
  if (!value_) value_ = std::make_unique<Json>();
  return *value_;
}

bool operator==(const JsonBox& a, const JsonBox& b) { return *a == *b; }

}  // namespace ombrix::base
