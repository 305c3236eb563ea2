// Tokens: the signed-in session as the identity provider handed it out.
#pragma once

#include <string>

#include "base/json.h"
#include "base/result.h"
#include "base/time.h"

namespace ombrix::auth {

struct Tokens {
  std::string access_token;
  std::string refresh_token;
  base::Time expiry;
  std::string email;
  std::string subject;

  friend bool operator==(const Tokens&, const Tokens&) = default;
};

// The persisted form: access_token, refresh_token, expiry, then email and subject when set.
std::string EncodeTokens(const Tokens& t);
base::Result<Tokens> DecodeTokens(std::string_view json);

}  // namespace ombrix::auth
