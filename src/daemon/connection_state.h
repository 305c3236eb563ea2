// Where the connection stands, and the text the local API shows for it.
#pragma once

#include <string_view>

namespace ombrix::daemon {

enum class ConnectionState { kDisconnected, kConnecting, kConnected };

constexpr std::string_view WireText(ConnectionState s) {
  switch (s) {
    case ConnectionState::kConnecting:
      return "connecting";
    case ConnectionState::kConnected:
      return "connected";
    case ConnectionState::kDisconnected:
      break;
  }
  return "disconnected";
}

}  // namespace ombrix::daemon
