// JSON helpers over nlohmann::json. Its default object is a sorted map, so every object the
// project writes has its members in lexicographic order and equal content gives equal bytes.
// Only the forward declaration is included here; files that build, read or write values include
// base/json_full.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time.h"

namespace ombrix::base {

using Json = nlohmann::json;

// Compact text: no insignificant whitespace. Text that is not UTF-8 is written with U+FFFD in
// place of each bad sequence, so writing never fails.
std::string Compact(const Json& j);
// Two blanks per level, no prefix, no trailing newline; bad UTF-8 as with Compact.
std::string Indented(const Json& j);

// The deepest nesting of arrays and objects a parsed document may have. Copying and writing a
// document recurse once per level, so deeper input would overflow the stack.
inline constexpr int kMaxJsonDepth = 128;

// Parses a whole document. The failure text reads like a decoder's complaint ("unexpected end
// of JSON input" for empty input) and names the line and column where reading stopped; it
// never quotes the input, which may hold secrets and be of any size.
Result<Json> ParseJson(std::string_view text);

// Member lookup that prefers an exact key and otherwise takes the first key equal to it
// ignoring ASCII case, the way lenient decoders bind keys to fields. nullptr when absent or
// when `obj` is not an object.
const Json* Member(const Json& obj, std::string_view key);

// What a read expected a member to hold, for the text of a mismatch.
enum class JsonWant {
  kString,
  kBool,
  kInt,
  kUint,
  kFloat,
  kTime,
  kObject,
  kArray,
  kStrings,
  kStringItem
};
// Words the failure of a member `key` that holds `got` where `want` was expected.
using JsonMismatch = Error (*)(const Json& got, std::string_view key, JsonWant want);
// The wording of lenient decoders: "json: cannot unmarshal string into field x of type bool".
Error DecoderMismatch(const Json& got, std::string_view key, JsonWant want);

// Typed reads of an optional member. Absent or null leaves the result empty; a value of the
// wrong type is a failure naming the key, worded by `mismatch`.
Result<std::optional<std::string>> GetString(const Json& obj, std::string_view key,
                                             JsonMismatch mismatch = DecoderMismatch);
Result<std::optional<bool>> GetBool(const Json& obj, std::string_view key,
                                    JsonMismatch mismatch = DecoderMismatch);
Result<std::optional<int64_t>> GetInt(const Json& obj, std::string_view key,
                                      JsonMismatch mismatch = DecoderMismatch);
Result<std::optional<uint64_t>> GetUint(const Json& obj, std::string_view key,
                                        JsonMismatch mismatch = DecoderMismatch);
Result<std::optional<Time>> GetTime(const Json& obj, std::string_view key,
                                    JsonMismatch mismatch = DecoderMismatch);

// Reads the members of one object into a record the way lenient decoders bind keys to fields:
// absent and null members leave the field as it was, and the first member of the wrong type
// is kept as the failure (worded by `mismatch`), after which reads do nothing. Reading from
// something that is not an object does nothing either; callers that care say so with Keep().
class JsonReader {
 public:
  explicit JsonReader(const Json& obj, JsonMismatch mismatch = DecoderMismatch)
      : obj_(obj), mismatch_(mismatch) {}

  void Read(std::string_view key, std::string& out) { Take(GetString(obj_, key, mismatch_), out); }
  void Read(std::string_view key, bool& out) { Take(GetBool(obj_, key, mismatch_), out); }
  void Read(std::string_view key, int64_t& out) { Take(GetInt(obj_, key, mismatch_), out); }
  void Read(std::string_view key, uint64_t& out) { Take(GetUint(obj_, key, mismatch_), out); }
  void Read(std::string_view key, Time& out) { Take(GetTime(obj_, key, mismatch_), out); }
  void Read(std::string_view key, float& out);
  // A list of texts.
  void Read(std::string_view key, std::vector<std::string>& out);
  // Optional fields become set when the member holds a value.
  void Read(std::string_view key, std::optional<std::string>& out) {
    Take(GetString(obj_, key, mismatch_), out);
  }
  void Read(std::string_view key, std::optional<bool>& out) {
    Take(GetBool(obj_, key, mismatch_), out);
  }
  void Read(std::string_view key, std::optional<int64_t>& out) {
    Take(GetInt(obj_, key, mismatch_), out);
  }
  void Read(std::string_view key, std::optional<Time>& out) {
    Take(GetTime(obj_, key, mismatch_), out);
  }

  // The member when it holds a value of this kind; nullptr when it is absent, null or (with
  // the failure kept) of another kind.
  const Json* Object(std::string_view key) { return Nested(key, JsonWant::kObject); }
  const Json* Array(std::string_view key) { return Nested(key, JsonWant::kArray); }

  // A member that `decode` (Result<T>(const Json&)) turns into a record.
  template <class T, class Decoder>
  void Decode(std::string_view key, std::optional<T>& out, Decoder decode) {
    const Json* v = Present(key);
    if (v == nullptr) return;
    auto r = decode(*v);
    if (!r.ok()) return Keep(r.error());
    out = std::move(r).value();
  }
  // A list member whose items `decode` turns into records; the list is replaced.
  template <class T, class Decoder>
  void DecodeList(std::string_view key, std::vector<T>& out, Decoder decode) {
    const Json* list = Array(key);
    if (list == nullptr) return;
    out.clear();
    for (size_t i = 0, n = Size(*list); i < n; ++i) {
      auto r = decode(Item(*list, i));
      if (!r.ok()) return Keep(r.error());
      out.push_back(std::move(r).value());
    }
  }

  // Keeps `err` as the failure unless one is kept already.
  void Keep(Error err) {
    if (err_.ok()) err_ = std::move(err);
  }
  const Error& error() const { return err_; }
  // The record, or the failure kept while reading it.
  template <class T>
  Result<T> Done(T value) const {
    if (!err_.ok()) return err_;
    return value;
  }

 private:
  template <class T, class Out>
  void Take(Result<std::optional<T>> r, Out& out) {
    if (!err_.ok()) return;
    if (!r.ok()) return Keep(r.error());
    if (r->has_value()) out = std::move(**r);
  }
  // The member when there is one and no failure is kept yet.
  const Json* Present(std::string_view key) const;
  // kObject wants an object; kArray and kStrings want an array.
  const Json* Nested(std::string_view key, JsonWant want);
  static size_t Size(const Json& array);
  static const Json& Item(const Json& array, size_t i);

  const Json& obj_;
  JsonMismatch mismatch_;
  Error err_;
};

// Writers for "if set" members: the key is written only when the value is not false, 0,
// empty text, an empty array or an empty object.
void SetIfSet(Json& obj, std::string_view key, const std::string& value);
void SetIfSet(Json& obj, std::string_view key, const char* value);
void SetIfSet(Json& obj, std::string_view key, bool value);
void SetIfSet(Json& obj, std::string_view key, int64_t value);
void SetIfSet(Json& obj, std::string_view key, double value);
void SetIfSet(Json& obj, std::string_view key, Json value);
// "if timed": written (RFC 3339) only when the time is not the zero time.
void SetIfTimed(Json& obj, std::string_view key, const Time& t);

}  // namespace ombrix::base
