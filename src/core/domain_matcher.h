// A set of domain matchers that answers "does any of them match this name?" in a few hash
// look-ups: "full:" names and "domain:" suffixes live in hash sets probed once per label of
// the name; "keyword:" texts are searched in turn; "regexp:" patterns share one RE2 set.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"
#include "geodata/geodata.h"

namespace re2 {
class RE2;
}  // namespace re2

namespace ombrix::core {

class Assets;

class DomainMatcher {
 public:
  DomainMatcher();
  ~DomainMatcher();
  DomainMatcher(DomainMatcher&&) noexcept;
  DomainMatcher& operator=(DomainMatcher&&) noexcept;

  // Adds one matcher: "domain:", "full:", "keyword:", "regexp:", "ext:FILE:NAME[@ATTR]" or a
  // bare text (a keyword). Category references are resolved through `assets`.
  base::Error Add(std::string_view spec, Assets& assets);
  void AddDomain(const geodata::Domain& d);

  // Compiles the regular expressions into one set; call after the last Add. Without it the
  // expressions are tried one by one.
  void Finish();

  // `name` in lower case without a trailing dot.
  bool Match(std::string_view name) const;
  bool empty() const { return count_ == 0; }
  size_t size() const { return count_; }

  // Lower case, no trailing dot: the form Match expects.
  static std::string Normalize(std::string_view name);

 private:
  struct Hash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
  };
  using Set = std::unordered_set<std::string, Hash, std::equal_to<>>;

  base::Error AddRegex(std::string_view pattern);

  Set full_;
  Set domains_;
  std::vector<std::string> keywords_;
  std::vector<std::unique_ptr<re2::RE2>> regexes_;
  std::shared_ptr<const void> regex_set_;  // a compiled re2::RE2::Set
  size_t count_ = 0;
};

}  // namespace ombrix::core
