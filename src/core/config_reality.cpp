// The REALITY settings under "realitySettings". Neither the key nor the short id is shown in a
// failure.
#include <algorithm>

#include "base/encoding.h"
#include "base/quote.h"
#include "core/config.h"
#include "core/http_head.h"
#include "core/json_read.h"
#include "core/tls13_shape.h"

namespace ombrix::core {

namespace {

constexpr size_t kX25519KeyText = 43;  // 32 bytes in unpadded base64url
constexpr size_t kMaxShortIdDigits = 16;

bool IsBase64UrlDigit(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '_';
}

base::Result<std::string> PublicKey(const std::string& text, std::string_view field) {
  if (text.empty()) return base::Errorf("{}: missing", field);
  if (text.size() != kX25519KeyText) {
    return base::Errorf(
        "{}: want the server's X25519 public key, {} characters of unpadded "
        "base64url; got {} characters",
        field, kX25519KeyText, text.size());
  }
  if (!std::all_of(text.begin(), text.end(), IsBase64UrlDigit)) {
    return base::Errorf("{}: not base64url (only A-Z, a-z, 0-9, \"-\" and \"_\" belong in it)",
                        field);
  }
  auto raw = base::DecodeBase64URL(text);
  if (!raw.ok() || raw->size() != 32) return base::Errorf("{}: not a 32-byte key", field);
  return *raw;
}

// The short id lets a client past the server's check like a password would: failures do not
// show it.
base::Result<std::string> ShortId(const std::string& text) {
  if (text.size() > kMaxShortIdDigits) {
    return base::Errorf("shortId: {} characters; at most {} hex digits", text.size(),
                        kMaxShortIdDigits);
  }
  if (text.size() % 2 != 0) {
    return base::Errorf("shortId: {} hex digits; want an even number", text.size());
  }
  auto raw = base::DecodeHex(text);
  if (!raw.ok())
    return base::Error::New("shortId: not hex (only 0-9 and a-f, in either case, belong in it)");
  return *raw;
}

}  // namespace

base::Error LoadReality(const Json& j, RealitySettings& r) {
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "serverName", r.server_name));
  if (!IsHeaderValue(r.server_name) || r.server_name.find_first_of(" /") != std::string::npos ||
      r.server_name.size() > 253) {
    return base::Errorf("serverName: {} is not a host name", base::QuoteAbbreviated(r.server_name));
  }
  std::string public_key, password;
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "publicKey", public_key));
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "password", password));
  if (!public_key.empty() && !password.empty() && public_key != password) {
    return base::Error::New("publicKey and password name the same key, and they differ");
  }
  bool named_password = public_key.empty() && !password.empty();
  OMBRIX_ASSIGN_OR_RETURN(r.public_key, PublicKey(named_password ? password : public_key,
                                                  named_password ? "password" : "publicKey"));
  std::string short_id;
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "shortId", short_id));
  OMBRIX_ASSIGN_OR_RETURN(r.short_id, ShortId(short_id));
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "spiderX", r.spider_x));
  if (r.spider_x.empty()) r.spider_x = "/";
  if (r.spider_x[0] != '/') r.spider_x = "/" + r.spider_x;
  if (!IsHeaderValue(r.spider_x) || r.spider_x.find_first_of(" #") != std::string::npos) {
    return base::Errorf("spiderX: {} is not a valid request path",
                        base::QuoteAbbreviated(r.spider_x));
  }
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "fingerprint", r.fingerprint));
  if (r.fingerprint.empty()) r.fingerprint = "chrome";
  auto shape = tls13::ShapeByName(r.fingerprint);
  if (!shape.ok()) return base::Errorf("fingerprint: {}", shape.error().text());
  std::string mldsa65;
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "mldsa65Verify", mldsa65));
  if (!mldsa65.empty()) {
    return base::Error::New("mldsa65Verify: the ML-DSA-65 signature check is not supported yet");
  }
  bool show = false;  // the server's debug output; nothing here to show
  OMBRIX_RETURN_IF_ERROR(ReadBool(j, "show", show));
  return {};
}

}  // namespace ombrix::core
