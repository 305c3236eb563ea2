// The page the browser shows when it comes back to the loopback listener.
#pragma once

#include <string>

namespace ombrix::auth {

// A minimal HTML5 document with `title` as its title and heading and `text` as its one
// paragraph; both are escaped.
std::string LoginPage(const std::string& title, const std::string& text);

}  // namespace ombrix::auth
