#include "auth/tokens.h"

#include "base/json_full.h"

namespace ombrix::auth {

std::string EncodeTokens(const Tokens& t) {
  nlohmann::ordered_json j;
  j["access_token"] = t.access_token;
  j["refresh_token"] = t.refresh_token;
  j["expiry"] = t.expiry.RFC3339();
  if (!t.email.empty()) j["email"] = t.email;
  if (!t.subject.empty()) j["subject"] = t.subject;
  return j.dump();
}

base::Result<Tokens> DecodeTokens(std::string_view json) {
  OMBRIX_ASSIGN_OR_RETURN(auto j, base::ParseJson(json));
  if (!j.is_object()) return base::Error::New("json: cannot unmarshal into value of type Tokens");
  Tokens t;
  for (auto [key, field] :
       {std::pair{"access_token", &t.access_token}, std::pair{"refresh_token", &t.refresh_token},
        std::pair{"email", &t.email}, std::pair{"subject", &t.subject}}) {
    OMBRIX_ASSIGN_OR_RETURN(auto v, base::GetString(j, key));
    *field = v.value_or("");
  }
  OMBRIX_ASSIGN_OR_RETURN(auto expiry, base::GetTime(j, "expiry"));
  t.expiry = expiry.value_or(base::Time());
  return t;
}

}  // namespace ombrix::auth
