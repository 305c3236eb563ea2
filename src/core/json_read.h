// Typed reads of configuration members over base::JsonReader, in the configuration's own
// wording ("port: expected a port number, got bool"). Absent and null members leave the
// default; a member of the wrong type is a failure that names the member. Names are matched
// ignoring case.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace ombrix::core {

using base::Json;

// The member, or nullptr when absent or null.
const Json* Field(const Json& obj, std::string_view key);

base::Error ReadString(const Json& obj, std::string_view key, std::string& out);
base::Error ReadBool(const Json& obj, std::string_view key, bool& out);
base::Error ReadInt(const Json& obj, std::string_view key, int64_t& out);
// A list of texts; a single text is taken as a list of one.
base::Error ReadStrings(const Json& obj, std::string_view key, std::vector<std::string>& out);
// The member as an object (nullptr when absent); anything else is a failure.
base::Result<const Json*> ReadObject(const Json& obj, std::string_view key);
// The member as a list (nullptr when absent); anything else is a failure.
base::Result<const Json*> ReadArray(const Json& obj, std::string_view key);

// A TCP/UDP port: a number or a decimal text, 1..65535 (0 too when `allow_zero`).
base::Error ReadPort(const Json& obj, std::string_view key, uint16_t& out, bool allow_zero);

// The JSON type name used in failure texts ("string", "number", ...).
std::string_view TypeName(const Json& j);

}  // namespace ombrix::core
