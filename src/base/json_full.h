// base/json.h with nlohmann's complete basic_json, for the files that build, read or write JSON
// values; headers that only pass values along include base/json.h.
#pragma once

#include <nlohmann/json.hpp>

#include "base/json.h"
