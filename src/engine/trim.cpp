/*
 * Keeps the text after the last separator: "a > b > c" becomes "c".
 */
#include "engine/trim.h"

namespace ombrix::engine {

base::Error Trim(const base::Error& err) {
  if (err.ok()) return err;
  const std::string& text = err.text();
  auto pos = text.rfind(" > ");
  return base::Error::New(pos == std::string::npos ? text : text.substr(pos + 3));
}

}  // namespace ombrix::engine
