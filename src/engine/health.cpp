/*
 * Turns health records into JSON and back. Decoding is lenient: absent members take their defaults
 * and a null element becomes a default record.
 */
#include "engine/health.h"

#include "base/json_full.h"

namespace ombrix::engine {

base::Json ToJson(const Health& h) {
  base::Json j = {{"tag", h.tag}, {"alive", h.alive}, {"delay", h.delay}};
  base::SetIfSet(j, "error", h.error);
  return j;
}

base::Json ToJson(const std::vector<Health>& list) {
  base::Json j = base::Json::array();
  for (const Health& h : list) j.push_back(ToJson(h));
  return j;
}

namespace {

base::Result<Health> DecodeOne(const base::Json& j) {
  Health h;
  if (j.is_null()) return h;
  if (!j.is_object()) return base::Error::New("json: health record is not an object");
  OMBRIX_ASSIGN_OR_RETURN(auto tag, base::GetString(j, "tag"));
  OMBRIX_ASSIGN_OR_RETURN(auto alive, base::GetBool(j, "alive"));
  OMBRIX_ASSIGN_OR_RETURN(auto delay, base::GetInt(j, "delay"));
  OMBRIX_ASSIGN_OR_RETURN(auto error, base::GetString(j, "error"));
  h.tag = tag.value_or("");
  h.alive = alive.value_or(false);
  h.delay = delay.value_or(0);
  h.error = error.value_or("");
  return h;
}

}  // namespace

std::vector<Health> DecodeHealthList(std::string_view text) {
  std::vector<Health> list;
  auto doc = base::ParseJson(text);
  // Unparsable text gives the same empty list as a real empty one, so callers cannot tell them
  // apart.
  if (!doc.ok() || !doc->is_array()) return list;
  for (const base::Json& j : *doc) {
    auto h = DecodeOne(j);
    // For a list holding a record, the number 5 and another record, only the first record is
    // returned, and the caller gets no error.
    if (!h.ok()) break;
    list.push_back(std::move(*h));
  }
  return list;
}

}  // namespace ombrix::engine
