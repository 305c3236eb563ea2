// The domain-category file "dlc.dat": named categories of domain matchers, each matcher with
// optional attributes. A reference to a category reads "NAME" or "NAME@ATTR[@ATTR...]".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace ombrix::geodata {

// How a domain matcher compares a name.
enum class DomainType : int {
  kPlain = 0,   // the value occurs anywhere in the name
  kRegex = 1,   // regular expression (RE2 syntax) over the name
  kDomain = 2,  // the domain itself and every subdomain
  kFull = 3,    // exactly this name
};

struct Attribute {
  std::string key;
  bool bool_value = false;  // one of the two values is set, or neither
  int64_t int_value = 0;

  friend bool operator==(const Attribute&, const Attribute&) = default;
};

struct Domain {
  DomainType type = DomainType::kPlain;
  std::string value;
  std::vector<Attribute> attributes;

  bool HasAttribute(std::string_view key) const;  // ignoring ASCII case
  friend bool operator==(const Domain&, const Domain&) = default;
};

struct Category {
  std::string name;  // as stored in the file (usually upper case, "CATEGORY-RU")
  std::vector<Domain> domains;

  friend bool operator==(const Category&, const Category&) = default;
};

// Decodes a whole file. A failure reads like the decoder's complaint; the caller adds the
// file's name. An empty list is not a failure here.
base::Result<std::vector<Category>> ParseCategories(std::string_view bytes);

// The names of the categories with the attribute keys that occur among each one's domains,
// both as stored, in file order: the summary of a file without copying its domains.
struct CategoryAttributes {
  std::string name;
  std::vector<std::string> attributes;  // each key once, in order of first appearance
};
base::Result<std::vector<CategoryAttributes>> ParseCategoryAttributes(std::string_view bytes);

// Encodes categories in the file's layout (tests and tools build files with it).
std::string SerializeCategories(const std::vector<Category>& categories);

// A category reference split into its name and its attributes: "ads-all@ads@!cn" gives
// {"ads-all", {"ads", "!cn"}}.
struct Reference {
  std::string name;
  std::vector<std::string> attributes;
};
Reference ParseReference(std::string_view ref);

// The category whose name equals `name` ignoring ASCII case; when several do, the last one in
// the file (a later entry replaces an earlier one). nullptr when there is none.
const Category* FindCategory(const std::vector<Category>& categories, std::string_view name);

// The domains of `category` that carry every one of `attributes` (compared ignoring ASCII
// case); all domains when `attributes` is empty.
std::vector<Domain> FilterByAttributes(const Category& category,
                                       const std::vector<std::string>& attributes);

// Resolves a whole reference ("NAME[@ATTR...]") against a decoded file: the matching domains
// of the named category. Fails with "category %q not found" when the file lacks the name.
base::Result<std::vector<Domain>> Lookup(const std::vector<Category>& categories,
                                         std::string_view ref);

}  // namespace ombrix::geodata
