#include "core/json_read.h"

#include <charconv>

#include "base/json_full.h"
#include "base/quote.h"

namespace ombrix::core {

namespace {

// The configuration's wording of a member of the wrong type.
base::Error ConfigMismatch(const Json& got, std::string_view key, base::JsonWant want) {
  using base::JsonWant;
  std::string_view expected = "";
  switch (want) {
    case JsonWant::kString:
    case JsonWant::kTime:
      expected = "a string";
      break;
    case JsonWant::kBool:
      expected = "true or false";
      break;
    case JsonWant::kInt:
    case JsonWant::kUint:
      // An integer too large for the field is the only integer that does not fit.
      if (got.is_number_unsigned()) return base::Errorf("{}: number too large", key);
      expected = "an integer";
      break;
    case JsonWant::kFloat:
      expected = "a number";
      break;
    case JsonWant::kObject:
      expected = "an object";
      break;
    case JsonWant::kArray:
      expected = "a list";
      break;
    case JsonWant::kStrings:
    case JsonWant::kStringItem:
      expected = "a list of strings";
      break;
  }
  return base::Errorf("{}: expected {}, got {}", key, expected, TypeName(got));
}

template <class T>
base::Error Read(const Json& obj, std::string_view key, T& out) {
  base::JsonReader reader(obj, ConfigMismatch);
  reader.Read(key, out);
  return reader.error();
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
  return Read(obj, key, out);
}

base::Error ReadBool(const Json& obj, std::string_view key, bool& out) {
  return Read(obj, key, out);
}

base::Error ReadInt(const Json& obj, std::string_view key, int64_t& out) {
  return Read(obj, key, out);
}

base::Error ReadStrings(const Json& obj, std::string_view key, std::vector<std::string>& out) {
  if (const Json* j = Field(obj, key); j != nullptr && j->is_string()) {
    out = {j->get<std::string>()};
    return {};
  }
  return Read(obj, key, out);
}

base::Result<const Json*> ReadObject(const Json& obj, std::string_view key) {
  base::JsonReader reader(obj, ConfigMismatch);
  const Json* j = reader.Object(key);
  if (!reader.error().ok()) return reader.error();
  return j;
}

base::Result<const Json*> ReadArray(const Json& obj, std::string_view key) {
  base::JsonReader reader(obj, ConfigMismatch);
  const Json* j = reader.Array(key);
  if (!reader.error().ok()) return reader.error();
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
    return base::Errorf("{}: expected a port number, got {}", key, TypeName(*j));
  }
  if (v < (allow_zero ? 0 : 1) || v > 65535) return base::Errorf("invalid port {}", v);
  out = uint16_t(v);
  return {};
}

}  // namespace ombrix::core
