// Category files ("dlc.dat") in the folder named by PENUMBRA_ASSETS, read and decoded at most
// once per configuration load.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "geodata/geodata.h"

namespace ombrix::core {

class Assets {
 public:
  // Reads the folder from the environment when a file is first needed.
  Assets() = default;
  explicit Assets(std::string folder) : folder_(std::move(folder)), folder_set_(true) {}
  // From `folder`, or from the environment when it is empty.
  static Assets In(std::string folder) {
    return folder.empty() ? Assets() : Assets(std::move(folder));
  }

  // The domains that `ref` ("NAME[@ATTR...]") selects in the category file `file`.
  base::Result<std::vector<geodata::Domain>> Domains(std::string_view file, std::string_view ref);

 private:
  base::Result<const std::vector<geodata::Category>*> Load(std::string_view file);

  std::string folder_;
  bool folder_set_ = false;
  std::map<std::string, std::vector<geodata::Category>, std::less<>> files_;
};

}  // namespace ombrix::core
