// Screenshot mode: sample status records for each demo scenario, and one frame of the
// interface drawn off-screen into a PNG file.
#pragma once

#include <chrono>
#include <string>

#include "base/error.h"
#include "ui/ui.h"

namespace ombrix::ui {

struct Demo {
  StatusPtr status;  // null: no record
  base::Error error;
};

// The record and error of scenario `name` ("connected", "settings", "routing", "rule",
// "error", "update", "updating", "login", "signed-out", "offline"; any other name is the
// disconnected home page). Times are relative to `now`; `version` is the window's own.
Demo DemoStatus(const std::string& name, std::chrono::system_clock::time_point now,
                const std::string& version);

struct ShotOptions {
  std::string scenario = "connected";
  std::string path;
  int width = 1120, height = 780;  // pixels
  float scale = 1;                 // pixels per dp
  std::chrono::system_clock::time_point now = std::chrono::system_clock::now();
};

// Stores the scenario's record in `ui` ("live": the running service's, read once), draws three
// frames one second apart and writes the last one to the PNG file; prints "wrote PATH".
base::Error Screenshot(UI& ui, const ShotOptions& opts);

}  // namespace ombrix::ui
