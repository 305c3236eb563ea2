// Text encodings of bytes: standard base64 (padded), base64url (unpadded) and hex.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace ombrix::base {

std::string Base64(std::string_view bytes);
Result<std::string> DecodeBase64(std::string_view text);
std::string Base64URL(std::string_view bytes);               // no padding
Result<std::string> DecodeBase64URL(std::string_view text);  // padding tolerated
std::string Hex(std::string_view bytes);                     // lower case
Result<std::string> DecodeHex(std::string_view text);

}  // namespace ombrix::base
