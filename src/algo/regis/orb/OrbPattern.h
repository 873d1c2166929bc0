#pragma once

#include <cstdint>

// Points 2i and 2i + 1 form pair i; bit i of a descriptor compares them.
constexpr int kOrbPatternPoints = 1024;
extern const int32_t kOrbPattern[kOrbPatternPoints][2];
