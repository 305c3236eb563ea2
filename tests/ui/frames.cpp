#include "frames.h"

#include <algorithm>
#include <thread>

namespace ombrix::ui::testing {

void Frames::Frame() {
  ops_.Reset();
  gfx::Context gtx;
  gtx.constraints = gfx::Constraints::Exact(size_);
  gtx.metric = {1, 1};
  gtx.now = now;
  gtx.locale = "ru-RU";
  gtx.ops = &ops_;
  gtx.source = gfx::Source(&router_);
  ui_.Layout(gtx);
  router_.Frame(ops_);
  now += std::chrono::milliseconds(16);
}

std::vector<std::string> Frames::Labels() const {
  std::vector<std::string> out;
  for (const auto& n : router_.semantics()) out.push_back(n.semantic.label);
  return out;
}

bool Frames::Has(const std::string& label) const {
  auto labels = Labels();
  return std::find(labels.begin(), labels.end(), label) != labels.end();
}

bool Frames::ClickLast(const std::string& label) {
  const auto& nodes = router_.semantics();
  for (auto it = nodes.rbegin(); it != nodes.rend(); ++it) {
    if (it->semantic.label == label && it->semantic.tag != nullptr) {
      router_.Activate(it->semantic.tag);
      Frame();
      Frame();
      return true;
    }
  }
  return false;
}

std::string Frames::Value(const std::string& label) const {
  for (const auto& n : router_.semantics()) {
    if (n.semantic.label == label) return n.semantic.value;
  }
  return "";
}

gfx::RectF Frames::Bounds(const std::string& label) const {
  for (const auto& n : router_.semantics()) {
    if (n.semantic.label == label) return n.bounds;
  }
  return {};
}

bool Frames::Click(const std::string& label) {
  for (const auto& n : router_.semantics()) {
    if (n.semantic.label == label && n.semantic.tag != nullptr) {
      router_.Activate(n.semantic.tag);
      Frame();
      Frame();
      return true;
    }
  }
  return false;
}

bool Frames::Type(const std::string& label, const std::string& text) {
  for (const auto& n : router_.semantics()) {
    if (n.semantic.label == label && n.semantic.tag != nullptr) {
      router_.RequestFocus(n.semantic.tag);
      Frame();
      router_.Queue(gfx::EditEvent{text});
      Frame();
      Frame();
      return true;
    }
  }
  return false;
}

bool Frames::WaitFor(const std::string& label, bool present, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    Frame();
    if (Has(label) == present) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace ombrix::ui::testing
