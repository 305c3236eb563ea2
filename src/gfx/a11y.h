// Accessibility: the semantics of each frame published to the desktop's assistive tools (screen
// readers), and their requests (activate, focus) handed back to the frame thread. The Linux
// backend speaks AT-SPI2 over D-Bus.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/result.h"
#include "gfx/router.h"

namespace ombrix::gfx {

struct AccessRequest {
  enum class Kind : uint8_t { kActivate, kFocus };
  Kind kind = Kind::kActivate;
  Tag tag = nullptr;
};

class Accessibility {
 public:
  virtual ~Accessibility() = default;
  // Replaces the published tree with the semantics of the last frame (frame thread).
  virtual void Publish(std::string_view window_name,
                       const std::vector<Router::SemanticNode>& nodes) = 0;
  // Requests that arrived since the last call (frame thread).
  virtual std::vector<AccessRequest> TakeRequests() = 0;
  // Why the application is not registered with the desktop's registry (success when it is).
  virtual base::Error registration() const = 0;
};

// Connects to the accessibility bus at `bus_address`, or, when it is empty, to the one the
// session bus names (org.a11y.Bus), exports the application there and registers it with the
// registry when one runs. `wake` is called on the bridge's own thread after a request arrived
// (the window passes its Invalidate).
base::Result<std::unique_ptr<Accessibility>> ConnectAccessibility(std::string bus_address,
                                                                  std::string app_name,
                                                                  std::function<void()> wake);

// Carries out requests: activation as Enter on the widget, focus as a focus request.
void ApplyRequests(Router& router, const std::vector<AccessRequest>& requests);

}  // namespace ombrix::gfx
