/*
 * Sorts matcher specs and category entries into hash sets, a keyword list and regular expressions,
 * then tests a name against each kind in turn. Add and AddDomain fill the same containers and
 * count_; Finish then tries to build one combined expression set, which Match uses in place of the
 * separate expressions. Stored names and the name given to Match must share one normal form, since
 * hash look-ups and keyword searches compare bytes.
 */
#include "core/domain_matcher.h"

#include <re2/re2.h>
#include <re2/set.h>

#include "base/quote.h"
#include "core/assets.h"
#include "core/chain.h"

namespace ombrix::core {

// Defined here because the header only forward-declares re2::RE2, and destroying the unique_ptrs
// in regexes_ needs the complete type.
DomainMatcher::DomainMatcher() = default;
DomainMatcher::~DomainMatcher() = default;
DomainMatcher::DomainMatcher(DomainMatcher&&) noexcept = default;
DomainMatcher& DomainMatcher::operator=(DomainMatcher&&) noexcept = default;

std::string DomainMatcher::Normalize(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  }
  while (!out.empty() && out.back() == '.') out.pop_back();
  return out;
}

base::Error DomainMatcher::AddRegex(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  if (!re->ok()) return base::Errorf("invalid regular expression: {}", re->error());
  regexes_.push_back(std::move(re));
  ++count_;
  return {};
}

void DomainMatcher::AddDomain(const geodata::Domain& d) {
  switch (d.type) {
    case geodata::DomainType::kPlain:
      keywords_.push_back(Normalize(d.value));
      break;
    case geodata::DomainType::kRegex:
      // A broken pattern in a published category is skipped rather than failing everything.
      (void)AddRegex(d.value);
      // AddRegex has already counted a pattern that compiled; going on to the increment below
      // would count it twice, and count a broken one too.
      return;
    case geodata::DomainType::kDomain:
      domains_.insert(Normalize(d.value));
      break;
    case geodata::DomainType::kFull:
      full_.insert(Normalize(d.value));
      break;
  }
  ++count_;
}

base::Error DomainMatcher::Add(std::string_view spec, Assets& assets) {
  auto fail = [&](base::Error e) {
    return Chain(fmt::format("domain {}", base::QuoteAbbreviated(spec)), e);
  };
  // Only the first colon splits, so regexp:^a:b$ keeps its later colon.
  size_t colon = spec.find(':');
  std::string_view kind = colon == std::string_view::npos ? "" : spec.substr(0, colon);
  std::string_view value = colon == std::string_view::npos ? spec : spec.substr(colon + 1);
  if (value.empty()) return fail(base::Error::New("empty value"));
  // The pattern is kept as written: lowercasing it would turn \D into \d and change what it
  // matches.
  if (kind == "regexp") {
    if (auto e = AddRegex(value); !e.ok()) return fail(e);
    return {};
  }
  if (kind == "ext") {
    size_t sep = value.find(':');
    if (sep == std::string_view::npos || sep + 1 == value.size()) {
      return fail(base::Error::New("expected ext:FILE:CATEGORY"));
    }
    auto domains = assets.Domains(value.substr(0, sep), value.substr(sep + 1));
    if (!domains.ok()) return fail(domains.error());
    for (const auto& d : *domains) AddDomain(d);
    return {};
  }
  std::string name = Normalize(value);
  // A value of dots alone passes the earlier check but normalizes to nothing, and an empty keyword
  // would match every name.
  if (name.empty()) return fail(base::Error::New("empty value"));
  if (kind == "domain") {
    domains_.insert(std::move(name));
  } else if (kind == "full") {
    full_.insert(std::move(name));
  } else if (kind == "keyword" || kind.empty()) {
    keywords_.push_back(std::move(name));
  } else {
    return fail(base::Errorf("unknown matcher type {}", base::QuoteAbbreviated(kind)));
  }
  ++count_;
  return {};
}

void DomainMatcher::Finish() {
  // Dropped first, so that each early return leaves Match on the separate expressions, not on a
  // set that lacks later additions.
  regex_set_.reset();
  if (regexes_.size() < 2) return;
  RE2::Options opts;
  opts.set_log_errors(false);
  auto set = std::make_shared<RE2::Set>(opts, RE2::UNANCHORED);
  for (const auto& re : regexes_) {
    if (set->Add(re->pattern(), nullptr) < 0) return;
  }
  if (set->Compile()) regex_set_ = std::move(set);  // too large a set stays sequential
}

bool DomainMatcher::Match(std::string_view name) const {
  if (name.empty()) return false;
  if (!full_.empty() && full_.find(name) != full_.end()) return true;
  if (!domains_.empty()) {
    // For a.b.com the probes are a.b.com, b.com and com, so domain:b.com matches it and b.com
    // itself, but not xb.com.
    std::string_view rest = name;
    while (true) {
      if (domains_.find(rest) != domains_.end()) return true;
      size_t dot = rest.find('.');
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
  }
  for (const auto& k : keywords_) {
    if (name.find(k) != std::string_view::npos) return true;
  }
  re2::StringPiece text(name.data(), name.size());
  if (regex_set_) return static_cast<const RE2::Set*>(regex_set_.get())->Match(text, nullptr);
  for (const auto& re : regexes_) {
    if (RE2::PartialMatch(text, *re)) return true;
  }
  return false;
}

}  // namespace ombrix::core
