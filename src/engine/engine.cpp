/*
 * Runs the core inside this process, with one mutex guarding the instance and the asset folder.
 * Start closes the old instance before it makes a new one, and a dry-run check works without an
 * Engine.
 */
#include "engine/engine.h"

#include "base/json_full.h"
#include "engine/trim.h"

namespace ombrix::engine {

Engine::~Engine() { (void)Stop(); }

void Engine::SetAssetFolder(std::string folder) {
  std::lock_guard lock(mu_);
  asset_folder_ = std::move(folder);
}

base::Error Engine::Start(std::string_view config) {
  std::lock_guard lock(mu_);
  if (in_) {
    // The old instance is replaced whatever its end; a failure to close it would only matter
    // to a caller that stops rather than restarts.
    (void)in_->Close();
    in_.reset();
  }
  auto started = core::Instance::Start(config, asset_folder_);
  if (!started.ok()) return Trim(started.error());
  // Reached only on success, so after a failed start in_ stays empty.
  in_ = std::move(*started);
  return {};
}

base::Error Engine::Stop() {
  std::lock_guard lock(mu_);
  if (!in_) return {};
  base::Error err = in_->Close();
  // Dropped even when Close fails, so a second Stop finds nothing to do.
  in_.reset();
  return err;
}

bool Engine::Running() {
  std::lock_guard lock(mu_);
  return in_ != nullptr;
}

int64_t Engine::Sum(const std::vector<std::string>& names) {
  std::lock_guard lock(mu_);
  if (!in_) return 0;
  int64_t total = 0;
  for (const std::string& name : names) total += in_->Counter(name).value_or(0);
  return total;
}

std::vector<Health> Engine::Observation() {
  std::shared_ptr<core::Instance> instance;
  {
    std::lock_guard lock(mu_);
    // The copied pointer keeps the instance alive while it is queried without the lock, so Start
    // and Stop need not wait for the query.
    instance = in_;
  }
  std::vector<Health> list;
  if (!instance) return list;
  for (const core::Observation& o : instance->Observatory()) {
    list.push_back(Health{o.tag, o.alive, o.delay_ms, o.last_error});
  }
  return list;
}

base::Error Check(std::string_view config, std::string asset_folder) {
  OMBRIX_ASSIGN_OR_RETURN(auto doc, base::ParseJson(config));
  // A text such as [1] parses but is turned away before it reaches the core.
  if (!doc.is_object()) return base::Error::New("configuration is not a JSON object");
  return Trim(core::Check(config, std::move(asset_folder)));
}

}  // namespace ombrix::engine
