#include "auth/tokens.h"

namespace ombrix::auth {

std::string EncodeTokens(const Tokens& t) {
  nlohmann::ordered_json j;
  j["access_token"] = t.AccessToken;
  j["refresh_token"] = t.RefreshToken;
  j["expiry"] = t.Expiry.RFC3339();
  if (!t.Email.empty()) j["email"] = t.Email;
  if (!t.Subject.empty()) j["subject"] = t.Subject;
  return j.dump();
}

base::Result<Tokens> DecodeTokens(std::string_view json) {
  OMBRIX_ASSIGN_OR_RETURN(auto j, base::ParseJson(json));
  if (!j.is_object()) return base::Error::New("json: cannot unmarshal into value of type Tokens");
  Tokens t;
  for (auto [key, field] :
       {std::pair{"access_token", &t.AccessToken}, std::pair{"refresh_token", &t.RefreshToken},
        std::pair{"email", &t.Email}, std::pair{"subject", &t.Subject}}) {
    OMBRIX_ASSIGN_OR_RETURN(auto v, base::GetString(j, key));
    *field = v.value_or("");
  }
  OMBRIX_ASSIGN_OR_RETURN(auto expiry, base::GetTime(j, "expiry"));
  t.Expiry = expiry.value_or(base::Time());
  return t;
}

}  // namespace ombrix::auth
