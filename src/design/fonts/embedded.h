// Data files held in the program: the font files, compiled in by the build (embed.cmake).
#pragma once

#include <cstddef>
#include <span>
#include <string_view>

namespace ombrix::design::fonts {

struct EmbeddedFile {
  std::string_view name;  // "files/onest-400.ttf"
  const unsigned char* data;
  size_t size;

  std::string_view bytes() const { return {reinterpret_cast<const char*>(data), size}; }
};

// Every file held in the program.
std::span<const EmbeddedFile* const> EmbeddedFiles();

// The bytes of the file called `name`, or an empty view when there is none.
std::string_view ReadEmbedded(std::string_view name);

}  // namespace ombrix::design::fonts
