/*
 * Converts the protobuf category list to plain structs and back, and resolves references against
 * the result. Both parsers decode onto an arena of their own and take out what they need before it
 * is freed, so nothing they return points into it. Lookup chains the rest: ParseReference splits
 * the text, FindCategory picks the category and FilterByAttributes copies the matching domains.
 */
#include "geodata/geodata.h"

#include <algorithm>
#include <climits>

#include "base/json_full.h"
#include "base/quote.h"
#include "base/strings.h"
#include "dlc.pb.h"

namespace ombrix::geodata {
namespace {

// The two values share a oneof, so at most one is set; with neither, the defaults false and 0
// stay. The key is moved out, so the message is not to be read again.
Attribute FromMessage(pb::Domain::Attribute& m) {
  Attribute a;
  a.key = std::move(*m.mutable_key());
  if (m.typed_value_case() == pb::Domain::Attribute::kBoolValue) a.bool_value = m.bool_value();
  if (m.typed_value_case() == pb::Domain::Attribute::kIntValue) a.int_value = m.int_value();
  return a;
}

Domain FromMessage(pb::Domain& m) {
  Domain d;
  // The number is taken over as it is, so DomainType must keep the numbering of the protobuf enum.
  d.type = static_cast<DomainType>(m.type());
  d.value = std::move(*m.mutable_value());
  d.attributes.reserve(m.attribute_size());
  for (auto& a : *m.mutable_attribute()) d.attributes.push_back(FromMessage(a));
  return d;
}

}  // namespace

// Only the key counts: an attribute whose value is false still matches.
bool Domain::HasAttribute(std::string_view key) const {
  return std::any_of(attributes.begin(), attributes.end(),
                     [&](const Attribute& a) { return base::EqualFold(a.key, key); });
}

namespace {

// Decodes the whole file on `arena`, which holds the many small messages of a large file in a
// few big blocks; callers move the texts out.
base::Result<pb::GeoSiteList*> Decode(std::string_view bytes, google::protobuf::Arena& arena) {
  // ParseFromArray takes its size as an int, so a larger buffer has to be refused before the cast.
  if (bytes.size() > static_cast<size_t>(INT_MAX)) {
    return base::Error::New("file too large to decode");
  }
  // The list belongs to the arena: it must not be deleted, and it is valid only as long as the
  // arena is.
  auto* list = google::protobuf::Arena::CreateMessage<pb::GeoSiteList>(&arena);
  if (!list->ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) {
    return base::Error::New("cannot decode the category list");
  }
  return list;
}

}  // namespace

base::Result<std::vector<Category>> ParseCategories(std::string_view bytes) {
  google::protobuf::Arena arena;
  OMBRIX_ASSIGN_OR_RETURN(auto decoded, Decode(bytes, arena));
  pb::GeoSiteList* list = decoded;
  std::vector<Category> out;
  out.reserve(list->entry_size());
  for (auto& site : *list->mutable_entry()) {
    Category c;
    c.name = std::move(*site.mutable_country_code());
    c.domains.reserve(site.domain_size());
    for (auto& d : *site.mutable_domain()) c.domains.push_back(FromMessage(d));
    out.push_back(std::move(c));
  }
  return out;
}

base::Result<std::vector<CategoryAttributes>> ParseCategoryAttributes(std::string_view bytes) {
  google::protobuf::Arena arena;
  OMBRIX_ASSIGN_OR_RETURN(auto decoded, Decode(bytes, arena));
  pb::GeoSiteList* list = decoded;
  std::vector<CategoryAttributes> out;
  out.reserve(list->entry_size());
  for (auto& site : *list->mutable_entry()) {
    CategoryAttributes c{std::move(*site.mutable_country_code()), {}};
    for (const auto& d : site.domain()) {
      for (const auto& a : d.attribute()) {
        // The comparison is exact, so "Ads" and "ads" are kept as two keys, although HasAttribute
        // treats them as equal.
        if (std::find(c.attributes.begin(), c.attributes.end(), a.key()) == c.attributes.end()) {
          c.attributes.push_back(a.key());
        }
      }
    }
    out.push_back(std::move(c));
  }
  return out;
}

std::string SerializeCategories(const std::vector<Category>& categories) {
  pb::GeoSiteList list;
  for (const auto& c : categories) {
    auto* site = list.add_entry();
    site->set_country_code(c.name);
    for (const auto& d : c.domains) {
      auto* m = site->add_domain();
      m->set_type(static_cast<pb::Domain::Type>(d.type));
      m->set_value(d.value);
      for (const auto& a : d.attributes) {
        auto* am = m->add_attribute();
        am->set_key(a.key);
        // An attribute with an int_value of 0 is written as a bool; reading it back gives an equal
        // struct, since int_value defaults to 0.
        if (a.int_value != 0) {
          am->set_int_value(a.int_value);
        } else {
          am->set_bool_value(a.bool_value);
        }
      }
    }
  }
  return list.SerializeAsString();
}

Reference ParseReference(std::string_view ref) {
  Reference r;
  size_t at = ref.find('@');
  r.name = std::string(ref.substr(0, at));
  // For "ads-all@ads@!cn", `at` is 7 and `next` is 11, so 3 characters from 8 give "ads"; the
  // second pass takes the rest, "!cn", where "!" is an ordinary character. A trailing "@" adds an
  // empty attribute.
  while (at != std::string_view::npos) {
    size_t next = ref.find('@', at + 1);
    r.attributes.emplace_back(ref.substr(
        at + 1, next == std::string_view::npos ? std::string_view::npos : next - at - 1));
    at = next;
  }
  return r;
}

// The pointer leads into `categories` and is good only while that vector is unchanged.
const Category* FindCategory(const std::vector<Category>& categories, std::string_view name) {
  for (auto it = categories.rbegin(); it != categories.rend(); ++it) {
    if (base::EqualFold(it->name, name)) return &*it;
  }
  return nullptr;
}

std::vector<Domain> FilterByAttributes(const Category& category,
                                       const std::vector<std::string>& attributes) {
  std::vector<Domain> out;
  for (const auto& d : category.domains) {
    bool all = std::all_of(attributes.begin(), attributes.end(),
                           [&](const std::string& a) { return d.HasAttribute(a); });
    if (all) out.push_back(d);
  }
  return out;
}

base::Result<std::vector<Domain>> Lookup(const std::vector<Category>& categories,
                                         std::string_view ref) {
  Reference r = ParseReference(ref);
  const Category* c = FindCategory(categories, r.name);
  // Only a missing name fails; a category in which no domain has the attributes gives an empty
  // list.
  if (c == nullptr) return base::Error::New("category " + base::Quote(r.name) + " not found");
  return FilterByAttributes(*c, r.attributes);
}

}  // namespace ombrix::geodata
