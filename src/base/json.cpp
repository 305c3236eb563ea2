#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "base/json_full.h"

namespace ombrix::base {

std::string Compact(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}
std::string Indented(const Json& j) {
  return j.dump(2, ' ', false, Json::error_handler_t::replace);
}

namespace {

// "line 3, column 7" of the byte at `offset`, counted the way the parser counts them.
std::string Position(std::string_view text, size_t offset) {
  std::string_view before = text.substr(0, offset);
  size_t line = 1 + size_t(std::count(before.begin(), before.end(), '\n'));
  size_t newline = before.rfind('\n');
  size_t column = offset + 1 - (newline == std::string_view::npos ? 0 : newline + 1);
  return fmt::format("line {}, column {}", line, column);
}

// The offset of the quote that closes the string opened at `open`, or the text's size: the
// next quote after an even run of backslashes (an odd run escapes it).
size_t StringEnd(std::string_view text, size_t open) {
  for (size_t from = open + 1; from < text.size();) {
    const void* hit = std::memchr(text.data() + from, '"', text.size() - from);
    if (hit == nullptr) break;
    size_t quote = size_t(static_cast<const char*>(hit) - text.data());
    size_t run = 0;
    while (text[quote - 1 - run] == '\\') ++run;
    if (run % 2 == 0) return quote;
    from = quote + 1;
  }
  return text.size();
}

// The offset of the first bracket that opens a level past kMaxJsonDepth, or npos. Exact for a
// well-formed document; anything else the parser refuses anyway.
size_t TooDeepAt(std::string_view text) {
  int depth = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    switch (text[i]) {
      case '"':
        i = StringEnd(text, i);
        break;
      case '[':
      case '{':
        if (++depth > kMaxJsonDepth) return i;
        break;
      case ']':
      case '}':
        --depth;
        break;
      default:
        break;
    }
  }
  return std::string_view::npos;
}

// The parser's complaint without the piece of input it quotes after it: that piece can be the
// rest of a long value, bytes that are not UTF-8, or part of a secret.
std::string Complaint(const Json::exception& e) {
  std::string_view what = e.what();
  // "[json.exception.parse_error.101] parse error at line 1, column 2: ..." → from "parse".
  if (auto pos = what.find("] "); what.starts_with("[json.") && pos != std::string_view::npos) {
    what.remove_prefix(pos + 2);
  }
  for (std::string_view quoted : {"; last read: '", " parsing '"}) {
    what = what.substr(0, what.find(quoted));
  }
  return std::string(what);
}

}  // namespace

Result<Json> ParseJson(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) {
    return Error::New("unexpected end of JSON input");
  }
  if (size_t deep = TooDeepAt(text); deep != std::string_view::npos) {
    return Errorf("parse error at {}: nesting deeper than {} levels", Position(text, deep),
                  kMaxJsonDepth);
  }
  try {
    return Json::parse(text);
  } catch (const Json::exception& e) {
    return Error::New(Complaint(e));
  }
}

const Json* Member(const Json& obj, std::string_view key) {
  if (!obj.is_object()) return nullptr;
  if (auto it = obj.find(key); it != obj.end()) return &*it;
  auto same = [&](const std::string& k) {
    return std::equal(k.begin(), k.end(), key.begin(), key.end(), [](char a, char b) {
      return std::tolower(uint8_t(a)) == std::tolower(uint8_t(b));
    });
  };
  for (auto it = obj.begin(); it != obj.end(); ++it) {
    if (same(it.key())) return &*it;
  }
  return nullptr;
}

namespace {

std::string_view TypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    case Json::value_t::array:
      return "array";
    case Json::value_t::object:
      return "object";
    default:
      return "null";
  }
}

template <class T, class Pred>
Result<std::optional<T>> Get(const Json& obj, std::string_view key, JsonWant want,
                             JsonMismatch mismatch, Pred fits) {
  const Json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return std::optional<T>();
  if (!fits(*v)) return mismatch(*v, key, want);
  return std::optional<T>(v->get<T>());
}

}  // namespace

Error DecoderMismatch(const Json& got, std::string_view key, JsonWant want) {
  std::string_view type = "";
  switch (want) {
    case JsonWant::kString:
    case JsonWant::kStringItem:
      type = "string";
      break;
    case JsonWant::kBool:
      type = "bool";
      break;
    case JsonWant::kInt:
      type = "int64";
      break;
    case JsonWant::kUint:
      type = "uint64";
      break;
    case JsonWant::kFloat:
      type = "float32";
      break;
    case JsonWant::kTime:
      type = "time";
      break;
    case JsonWant::kObject:
      type = "object";
      break;
    case JsonWant::kArray:
    case JsonWant::kStrings:
      type = "array";
      break;
  }
  return Errorf("json: cannot unmarshal {} into field {} of type {}", TypeName(got), key, type);
}

Result<std::optional<std::string>> GetString(const Json& obj, std::string_view key,
                                             JsonMismatch mismatch) {
  return Get<std::string>(obj, key, JsonWant::kString, mismatch,
                          [](const Json& v) { return v.is_string(); });
}

Result<std::optional<bool>> GetBool(const Json& obj, std::string_view key, JsonMismatch mismatch) {
  return Get<bool>(obj, key, JsonWant::kBool, mismatch,
                   [](const Json& v) { return v.is_boolean(); });
}

Result<std::optional<int64_t>> GetInt(const Json& obj, std::string_view key,
                                      JsonMismatch mismatch) {
  return Get<int64_t>(obj, key, JsonWant::kInt, mismatch, [](const Json& v) {
    return v.is_number_integer() &&
           (!v.is_number_unsigned() || v.get<uint64_t>() <= uint64_t(INT64_MAX));
  });
}

Result<std::optional<uint64_t>> GetUint(const Json& obj, std::string_view key,
                                        JsonMismatch mismatch) {
  return Get<uint64_t>(obj, key, JsonWant::kUint, mismatch,
                       [](const Json& v) { return v.is_number_unsigned(); });
}

Result<std::optional<Time>> GetTime(const Json& obj, std::string_view key, JsonMismatch mismatch) {
  const Json* v = Member(obj, key);
  if (v == nullptr || v->is_null()) return std::optional<Time>();
  if (!v->is_string()) return mismatch(*v, key, JsonWant::kTime);
  OMBRIX_ASSIGN_OR_RETURN(auto t, Time::Parse(v->get_ref<const std::string&>()));
  return std::optional<Time>(t);
}

const Json* JsonReader::Present(std::string_view key) const {
  if (!err_.ok()) return nullptr;
  const Json* v = Member(obj_, key);
  return v == nullptr || v->is_null() ? nullptr : v;
}

const Json* JsonReader::Nested(std::string_view key, JsonWant want) {
  const Json* v = Present(key);
  if (v == nullptr) return nullptr;
  const Json::value_t kind =
      want == JsonWant::kObject ? Json::value_t::object : Json::value_t::array;
  if (v->type() != kind) {
    Keep(mismatch_(*v, key, want));
    return nullptr;
  }
  return v;
}

size_t JsonReader::Size(const Json& array) { return array.size(); }
const Json& JsonReader::Item(const Json& array, size_t i) { return array[i]; }

void JsonReader::Read(std::string_view key, float& out) {
  const Json* v = Present(key);
  if (v == nullptr) return;
  if (!v->is_number()) return Keep(mismatch_(*v, key, JsonWant::kFloat));
  out = v->get<float>();
}

void JsonReader::Read(std::string_view key, std::vector<std::string>& out) {
  const Json* list = Nested(key, JsonWant::kStrings);
  if (list == nullptr) return;
  std::vector<std::string> items;
  for (const Json& item : *list) {
    if (!item.is_string()) return Keep(mismatch_(item, key, JsonWant::kStringItem));
    items.push_back(item.get<std::string>());
  }
  out = std::move(items);
}

void SetIfSet(Json& obj, std::string_view key, const std::string& value) {
  if (!value.empty()) obj[std::string(key)] = value;
}
void SetIfSet(Json& obj, std::string_view key, const char* value) {
  SetIfSet(obj, key, std::string(value ? value : ""));
}
void SetIfSet(Json& obj, std::string_view key, bool value) {
  if (value) obj[std::string(key)] = true;
}
void SetIfSet(Json& obj, std::string_view key, int64_t value) {
  if (value != 0) obj[std::string(key)] = value;
}
void SetIfSet(Json& obj, std::string_view key, double value) {
  if (value != 0) obj[std::string(key)] = value;
}
void SetIfSet(Json& obj, std::string_view key, Json value) {
  if (value.is_null() || ((value.is_array() || value.is_object()) && value.empty())) return;
  if ((value.is_boolean() && !value.get<bool>()) ||
      (value.is_string() && value.get_ref<const std::string&>().empty()) ||
      (value.is_number() && value.get<double>() == 0)) {
    return;
  }
  obj[std::string(key)] = std::move(value);
}
void SetIfTimed(Json& obj, std::string_view key, const Time& t) {
  if (!t.IsZero()) obj[std::string(key)] = t.RFC3339();
}

}  // namespace ombrix::base
