// The type scale. Only the three display sizes follow the window width.
#pragma once

namespace ombrix::design::tokens {

enum class Family : int { kSans = 0, kDisplay = 1, kMono = 2 };

struct TextStyle {
  tokens::Family family = tokens::Family::kSans;
  int weight = 400;         // CSS weight: 400 regular, 500 medium, 600 semibold, 700 bold
  float size = 14;          // sp
  float line_height = 1.4;  // multiplier of Size
  float tracking = 0;       // letter spacing in em; carried, not rendered by the label
  bool uppercase = false;   // the label upper-cases the text before shaping

  TextStyle WithWeight(int weight) const;
  TextStyle WithSize(float size) const;
  TextStyle WithFamily(tokens::Family family) const;

  friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

struct Typography {
  TextStyle display_lg, display_md, display_sm;
  TextStyle headline_lg, headline_md, headline_sm;
  TextStyle title_lg, title_md, title_sm;
  TextStyle body_lg, body_md, body_sm;
  TextStyle label_lg, label_md, label_sm;
  TextStyle mono;
  TextStyle overline;

  friend bool operator==(const Typography&, const Typography&) = default;
};

// The type scale for a window `widthDp` wide.
Typography TypographyForWidth(float widthDp);

}  // namespace ombrix::design::tokens
