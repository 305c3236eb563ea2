#include "core/json_read.h"

#include <charconv>

#include "base/quote.h"

namespace ombrix::core {

namespace {

base::Error WrongType(std::string_view key, std::string_view want, const Json& got) {
  return base::Errorf("{}: expected {}, got {}", key, want, TypeName(got));
}

}  // namespace

std::string_view TypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "list";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_float:
      return "fraction";
    default:
      return "number";
  }
}

const Json* Field(const Json& obj, std::string_view key) {
  const Json* j = base::Member(obj, key);
  if (j == nullptr || j->is_null()) return nullptr;
  return j;
}

base::Error ReadString(const Json& obj, std::string_view key, std::string& out) {
  const Json* j = Field(obj, key);
  if (j == nullptr) return {};
  if (!j->is_string()) return WrongType(key, "a string", *j);
  out = j->get<std::string>();
  return {};
}

base::Error ReadBool(const Json& obj, std::string_view key, bool& out) {
  const Json* j = Field(obj, key);
  if (j == nullptr) return {};
  if (!j->is_boolean()) return WrongType(key, "true or false", *j);
  out = j->get<bool>();
  return {};
}

base::Error ReadInt(const Json& obj, std::string_view key, int64_t& out) {
  const Json* j = Field(obj, key);
  if (j == nullptr) return {};
  if (j->is_number_unsigned()) {
    if (j->get<uint64_t>() > uint64_t(INT64_MAX)) return base::Errorf("{}: number too large", key);
    out = int64_t(j->get<uint64_t>());
    return {};
  }
  if (!j->is_number_integer()) return WrongType(key, "an integer", *j);
  out = j->get<int64_t>();
  return {};
}

base::Error ReadStrings(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  const Json* j = Field(obj, key);
  if (j == nullptr) return {};
  if (j->is_string()) {
    out = {j->get<std::string>()};
    return {};
  }
  if (!j->is_array()) return WrongType(key, "a list of strings", *j);
  out.clear();
  for (const Json& item : *j) {
    if (!item.is_string()) return WrongType(key, "a list of strings", item);
    out.push_back(item.get<std::string>());
  }
  return {};
}

base::Result<const Json*> ReadObject(const Json& obj, std::string_view key) {
  const Json* j = Field(obj, key);
  if (j == nullptr) return static_cast<const Json*>(nullptr);
  if (!j->is_object()) return WrongType(key, "an object", *j);
  return j;
}

base::Result<const Json*> ReadArray(const Json& obj, std::string_view key) {
  const Json* j = Field(obj, key);
  if (j == nullptr) return static_cast<const Json*>(nullptr);
  if (!j->is_array()) return WrongType(key, "a list", *j);
  return j;
}

base::Error ReadPort(const Json& obj, std::string_view key, uint16_t& out, bool allow_zero) {
  const Json* j = Field(obj, key);
  if (j == nullptr) return {};
  int64_t v = -1;
  if (j->is_number_integer()) {
    v = j->is_number_unsigned() && j->get<uint64_t>() > 1'000'000 ? 1'000'000 : j->get<int64_t>();
  } else if (j->is_string()) {
    const std::string s = j->get<std::string>();
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec != std::errc() || end != s.data() + s.size()) {
      return base::Errorf("invalid port {}", base::QuoteAbbreviated(s));
    }
  } else {
    return WrongType(key, "a port number", *j);
  }
  if (v < (allow_zero ? 0 : 1) || v > 65535) return base::Errorf("invalid port {}", v);
  out = uint16_t(v);
  return {};
}

}  // namespace ombrix::core
