#include "core/assets.h"
#include "core/config.h"
#include "core/core.h"

namespace ombrix::core {

base::Error Check(std::string_view config_json) {
  Assets assets;
  auto config = LoadConfig(config_json, assets);
  return config.error();
}

}  // namespace ombrix::core
