// The proxy core inside this process, a dry run of a configuration, and delay measurement.
#pragma once

#include <chrono>
#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "core/core.h"
#include "engine/host.h"

namespace ombrix::engine {

// Holds at most one running core instance.
class Engine : public Core, public AssetFolder {
 public:
  ~Engine() override;

  void SetAssetFolder(std::string folder) override;

  // Replaces the running instance; a failure leaves the engine stopped.
  base::Error Start(std::string_view config) override;
  base::Error Stop() override;
  bool Running();
  int64_t Sum(const std::vector<std::string>& names) override;
  std::vector<Health> Observation() override;

 private:
  std::mutex mu_;
  std::shared_ptr<core::Instance> in_;
  std::string asset_folder_;
};

// Loads the configuration in the core without starting anything; category files are read
// from `asset_folder` (empty: the folder named by PENUMBRA_ASSETS).
base::Error Check(std::string_view config, std::string asset_folder = {});

// Fetches `url` through a temporary core instance made from `config` (a probe document) and
// returns how long the answer took. Fails with "timeout" when the deadline passes and with
// "HTTP <code>" for statuses of 400 and above.
base::Result<std::chrono::nanoseconds> Delay(const base::Context& ctx, std::string_view config,
                                             const std::string& url,
                                             std::chrono::nanoseconds timeout);

// The child's side of the line protocol: the first input line is the configuration, then
// commands until the input ends.
base::Error ServeChild(std::istream& input, std::ostream& output);

}  // namespace ombrix::engine
