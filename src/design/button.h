// Push buttons in six variants and three sizes, round icon buttons (optionally toggles), the
// segmented single choice and the status badge. Styles are built per frame; the Clickable or
// Enum they are given keeps the state between frames.
#pragma once

#include <string>
#include <vector>

#include "design/interact.h"
#include "design/theme.h"
#include "gfx/layout.h"

namespace ombrix::design {

enum class ButtonVariant : int {
  kFilled = 0,
  kTonal = 1,
  kElevated = 2,
  kOutlined = 3,
  kText = 4,
  kDanger = 5
};

// Shared by buttons and icon buttons.
enum class Size : int { kMedium = 0, kSmall = 1, kLarge = 2 };

struct ButtonStyle {
  std::string text;
  ButtonVariant variant = ButtonVariant::kFilled;
  design::Size size = Size::kMedium;
  std::string icon;           // leading icon; may be empty
  std::string trailing_icon;  // may be empty
  bool beak = false;          // speech-bubble corners
  bool full_width = false;
  bool disabled = false;
  gfx::Widget content;  // drawn instead of the text when set
  const Theme* theme = nullptr;
  Clickable* click = nullptr;

  gfx::Dimensions Layout(const gfx::Context& gtx) const;
};
ButtonStyle Button(const Theme& th, Clickable& click, std::string text);

enum class IconVariant : int { kStandard = 0, kFilled = 1, kTonal = 2, kOutlined = 3, kDanger = 4 };

struct IconButtonStyle {
  std::string icon;
  std::string description;  // the accessible name
  IconVariant variant = IconVariant::kStandard;
  design::Size size = Size::kMedium;
  bool toggle = false;
  bool selected = false;  // only with `toggle`
  bool disabled = false;
  const Theme* theme = nullptr;
  Clickable* click = nullptr;

  // Returns a square of at least 48 dp whatever the container's size.
  gfx::Dimensions Layout(const gfx::Context& gtx) const;
};
IconButtonStyle IconButton(const Theme& th, Clickable& click, std::string icon,
                           std::string description);

struct SegmentedOption {
  std::string value;
  std::string label;
  std::string icon;  // may be empty
};

struct SegmentedButtonStyle {
  std::vector<SegmentedOption> options;
  bool small = false;
  bool full_width = false;
  bool icon_only = false;
  const Theme* theme = nullptr;
  Enum* choice = nullptr;  // its value is the selected option's value

  gfx::Dimensions Layout(const gfx::Context& gtx) const;
};
SegmentedButtonStyle SegmentedButton(const Theme& th, Enum& choice,
                                     std::vector<SegmentedOption> options);

enum class BadgeTone : int { kNeutral = 0, kPrimary = 1, kSuccess = 2, kWarning = 3, kError = 4 };

struct BadgeStyle {
  std::string text;
  BadgeTone tone = BadgeTone::kNeutral;
  const Theme* theme = nullptr;

  gfx::Dimensions Layout(const gfx::Context& gtx) const;
};
BadgeStyle Badge(const Theme& th, std::string text, BadgeTone tone = BadgeTone::kNeutral);

}  // namespace ombrix::design
