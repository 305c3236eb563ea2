#include "core/assets.h"
#include "core/config.h"
#include "core/core.h"

namespace ombrix::core {

base::Error Check(std::string_view config_json, std::string asset_folder) {
  Assets assets = Assets::In(std::move(asset_folder));
  auto config = LoadConfig(config_json, assets);
  return config.error();
}

}  // namespace ombrix::core
