// The type scale. Only the three display sizes follow the window width.
#pragma once

namespace ombrix::design::tokens {

enum class Family : int { Sans = 0, Display = 1, Mono = 2 };

struct TextStyle {
  tokens::Family Family = tokens::Family::Sans;
  int Weight = 400;        // CSS weight: 400 regular, 500 medium, 600 semibold, 700 bold
  float Size = 14;         // sp
  float LineHeight = 1.4;  // multiplier of Size
  float Tracking = 0;      // letter spacing in em; carried, not rendered by the label
  bool Uppercase = false;  // the label upper-cases the text before shaping

  TextStyle WithWeight(int weight) const;
  TextStyle WithSize(float size) const;
  TextStyle WithFamily(tokens::Family family) const;

  friend bool operator==(const TextStyle&, const TextStyle&) = default;
};

struct Typography {
  TextStyle DisplayLg, DisplayMd, DisplaySm;
  TextStyle HeadlineLg, HeadlineMd, HeadlineSm;
  TextStyle TitleLg, TitleMd, TitleSm;
  TextStyle BodyLg, BodyMd, BodySm;
  TextStyle LabelLg, LabelMd, LabelSm;
  TextStyle Mono;
  TextStyle Overline;

  friend bool operator==(const Typography&, const Typography&) = default;
};

// The type scale for a window `widthDp` wide.
Typography TypographyForWidth(float widthDp);

}  // namespace ombrix::design::tokens
