#include "core/assets.h"

#include <cstdlib>
#include <filesystem>

#include "base/file.h"
#include "base/quote.h"
#include "core/chain.h"
#include "core/core.h"

namespace ombrix::core {

base::Result<const std::vector<geodata::Category>*> Assets::Load(std::string_view file) {
  if (auto it = files_.find(file); it != files_.end()) return &it->second;
  if (file.empty() || file.find('/') != std::string_view::npos ||
      file.find('\\') != std::string_view::npos || file == "." || file == "..") {
    return base::Errorf("invalid asset file name {}", base::QuoteAbbreviated(file));
  }
  if (!folder_set_) {
    const char* env = std::getenv(kAssetEnv);
    folder_ = env != nullptr ? env : "";
    folder_set_ = true;
  }
  if (folder_.empty()) return base::Errorf("{} is not set", kAssetEnv);
  std::filesystem::path path = std::filesystem::path(folder_) / std::string(file);
  auto bytes = base::ReadFile(path);
  if (!bytes.ok()) return Chain(std::string(file), bytes.error());
  auto cats = geodata::ParseCategories(*bytes);
  if (!cats.ok()) return Chain(std::string(file), cats.error());
  auto [it, _] = files_.emplace(std::string(file), std::move(*cats));
  return &it->second;
}

base::Result<std::vector<geodata::Domain>> Assets::Domains(std::string_view file,
                                                           std::string_view ref) {
  OMBRIX_ASSIGN_OR_RETURN(auto cats, Load(file));
  auto domains = geodata::Lookup(*cats, ref);
  if (!domains.ok()) return Chain(std::string(file), domains.error());
  return domains;
}

}  // namespace ombrix::core
