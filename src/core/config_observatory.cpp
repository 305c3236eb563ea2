// The "observatory" section: which outbounds to measure, how and how often.
#include "base/quote.h"
#include "core/chain.h"
#include "core/config.h"
#include "core/duration.h"
#include "core/json_read.h"
#include "core/observatory.h"

namespace ombrix::core {

base::Error LoadObservatory(const Json& j, ObservatoryConfig& out) {
  if (!j.is_object()) return base::Errorf("expected an object, got {}", TypeName(j));
  if (auto e = ReadStrings(j, "subjectSelector", out.selector)) return e;
  if (auto e = ReadString(j, "probeUrl", out.probe_url)) return e;
  if (out.probe_url.find_first_of(" \r\n\t") != std::string::npos ||
      !ParseProbeUrl(out.probe_url)) {
    return base::Errorf("probeUrl: invalid URL {}", base::QuoteAbbreviated(out.probe_url));
  }
  std::string interval;
  if (auto e = ReadString(j, "probeInterval", interval)) return e;
  if (!interval.empty()) {
    auto d = ParseDuration(interval);
    if (!d) return Chain("probeInterval", d.error());
    if (*d < std::chrono::milliseconds(10)) {
      return base::Errorf("probeInterval: {} is too short", base::QuoteAbbreviated(interval));
    }
    out.interval = *d;
  }
  return ReadBool(j, "enableConcurrency", out.concurrency);
}

}  // namespace ombrix::core
