// The "observatory" section: which outbounds to measure, how and how often.
#include "base/json_full.h"
#include "base/quote.h"
#include "core/chain.h"
#include "core/config.h"
#include "core/duration.h"
#include "core/json_read.h"
#include "core/observatory.h"

namespace ombrix::core {

base::Error LoadObservatory(const Json& j, ObservatoryConfig& out) {
  if (!j.is_object()) return base::Errorf("expected an object, got {}", TypeName(j));
  OMBRIX_RETURN_IF_ERROR(ReadStrings(j, "subjectSelector", out.selector));
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "probeUrl", out.probe_url));
  if (out.probe_url.find_first_of(" \r\n\t") != std::string::npos ||
      !ParseProbeUrl(out.probe_url).ok()) {
    return base::Errorf("probeUrl: invalid URL {}", base::QuoteAbbreviated(out.probe_url));
  }
  std::string interval;
  OMBRIX_RETURN_IF_ERROR(ReadString(j, "probeInterval", interval));
  if (!interval.empty()) {
    auto d = ParseDuration(interval);
    if (!d.ok()) return Chain("probeInterval", d.error());
    if (*d < std::chrono::milliseconds(10)) {
      return base::Errorf("probeInterval: {} is too short", base::QuoteAbbreviated(interval));
    }
    out.interval = *d;
  }
  return ReadBool(j, "enableConcurrency", out.concurrency);
}

}  // namespace ombrix::core
