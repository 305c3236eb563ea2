#include "engine/engine.h"

#include "base/json.h"
#include "engine/trim.h"

namespace ombrix::engine {

Engine::~Engine() { (void)Stop(); }

base::Error Engine::Start(std::string_view config) {
  std::lock_guard lock(mu);
  if (in) {
    // The old instance is replaced whatever its end; a failure to close it would only matter
    // to a caller that stops rather than restarts.
    (void)in->Close();
    in.reset();
  }
  auto started = core::Instance::Start(config);
  if (!started.ok()) return trim(started.error());
  in = std::move(*started);
  return {};
}

base::Error Engine::Stop() {
  std::lock_guard lock(mu);
  if (!in) return {};
  base::Error err = in->Close();
  in.reset();
  return err;
}

bool Engine::Running() {
  std::lock_guard lock(mu);
  return in != nullptr;
}

int64_t Engine::Sum(const std::vector<std::string>& names) {
  std::lock_guard lock(mu);
  if (!in) return 0;
  int64_t total = 0;
  for (const std::string& name : names) total += in->Counter(name).value_or(0);
  return total;
}

std::vector<Health> Engine::Observation() {
  std::shared_ptr<core::Instance> instance;
  {
    std::lock_guard lock(mu);
    instance = in;
  }
  std::vector<Health> list;
  if (!instance) return list;
  for (const core::Observation& o : instance->Observatory()) {
    list.push_back(Health{o.tag, o.alive, o.delay_ms, o.last_error});
  }
  return list;
}

base::Error Check(std::string_view config) {
  OMBRIX_ASSIGN_OR_RETURN(auto doc, base::ParseJson(config));
  if (!doc.is_object()) return base::Error::New("configuration is not a JSON object");
  return trim(core::Check(config));
}

}  // namespace ombrix::engine
