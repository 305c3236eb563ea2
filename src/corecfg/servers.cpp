#include <fmt/format.h>

#include "base/json_full.h"
#include "corecfg/corecfg.h"

namespace ombrix::corecfg {
namespace {

const char* KindOf(const base::Json& v) {
  switch (v.type()) {
    case base::Json::value_t::null:
      return "null";
    case base::Json::value_t::boolean:
      return "bool";
    case base::Json::value_t::string:
      return "string";
    case base::Json::value_t::array:
      return "array";
    case base::Json::value_t::object:
      return "object";
    default:
      return "number";
  }
}

base::Error Mismatch(const base::Json& v, std::string_view want) {
  return base::Errorf("json: cannot unmarshal {} into {}", KindOf(v), want);
}

// The first outbound tagged "proxy"; nullptr when the element has none.
base::Result<const base::Json*> ProxyOutbound(const base::Json& element) {
  const base::Json* outbounds = base::Member(element, "outbounds");
  if (outbounds == nullptr || outbounds->is_null()) return static_cast<const base::Json*>(nullptr);
  if (!outbounds->is_array()) return Mismatch(*outbounds, "field outbounds of type list");
  const base::Json* found = nullptr;
  for (const base::Json& o : *outbounds) {
    if (o.is_null()) continue;
    if (!o.is_object()) return Mismatch(o, "an outbound object");
    if (found != nullptr) continue;  // every element is still checked, as a decoder would
    auto tag = o.find("tag");
    if (tag != o.end() && tag->is_string() && tag->get<std::string>() == "proxy") found = &o;
  }
  return found;
}

base::Result<std::vector<Server>> Parse(std::string_view body) {
  OMBRIX_ASSIGN_OR_RETURN(auto doc, base::ParseJson(body));
  std::vector<Server> servers;
  if (doc.is_null()) return servers;
  if (!doc.is_array()) return Mismatch(doc, "a list of configurations");
  int position = 0;
  for (const base::Json& element : doc) {
    ++position;
    if (element.is_null()) continue;
    if (!element.is_object()) return Mismatch(element, "a configuration object");
    OMBRIX_ASSIGN_OR_RETURN(auto remarks, base::GetString(element, "remarks"));
    OMBRIX_ASSIGN_OR_RETURN(auto outbound, ProxyOutbound(element));
    if (outbound == nullptr) continue;
    std::string name = remarks.value_or("");
    if (name.empty()) name = fmt::format("Сервер {}", position);
    servers.push_back(Server{std::move(name), *outbound});
  }
  return servers;
}

}  // namespace

base::Result<std::vector<Server>> ParseServers(std::string_view body) {
  auto servers = Parse(body);
  if (!servers.ok()) return base::Error::Wrap("core configs", servers.error());
  return servers;
}

std::string Tag(int index) { return fmt::format("p{}", index); }

std::pair<std::vector<std::string>, std::vector<std::string>> TrafficCounters(int n) {
  std::vector<std::string> up, down;
  for (int i = 0; i < n; ++i) {
    up.push_back(fmt::format("outbound>>>{}>>>traffic>>>uplink", Tag(i)));
    down.push_back(fmt::format("outbound>>>{}>>>traffic>>>downlink", Tag(i)));
  }
  return {std::move(up), std::move(down)};
}

}  // namespace ombrix::corecfg
