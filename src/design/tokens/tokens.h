// The design tokens: colours, type, layout, elevation, shapes and motion.
#pragma once

#include "design/tokens/color.h"
#include "design/tokens/elevation.h"
#include "design/tokens/layout.h"
#include "design/tokens/motion.h"
#include "design/tokens/scheme.h"
#include "design/tokens/shape.h"
#include "design/tokens/type.h"
