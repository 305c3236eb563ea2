// JSON helpers over nlohmann::json. Its default object is a sorted map, so every object the
// project writes has its members in lexicographic order and equal content gives equal bytes.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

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

// Typed reads of an optional member. Absent or null leaves the result empty; a value of the
// wrong type is a failure naming the key ("json: cannot unmarshal string into field x of type
// bool").
Result<std::optional<std::string>> GetString(const Json& obj, std::string_view key);
Result<std::optional<bool>> GetBool(const Json& obj, std::string_view key);
Result<std::optional<int64_t>> GetInt(const Json& obj, std::string_view key);
Result<std::optional<uint64_t>> GetUint(const Json& obj, std::string_view key);
Result<std::optional<Time>> GetTime(const Json& obj, std::string_view key);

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
