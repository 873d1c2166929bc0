#pragma once

// Length of (a, b) as float(H), H the correctly rounded (ties to even) double
// of sqrt(a^2 + b^2), for every pair of floats. The rotation lengths of the
// homography solver are defined this way; the C libraries' double hypot is
// allowed one unit of error and rounds differently on x86-64 and aarch64, so
// this is worked out in integers and gives the same bits on every machine.
// hypot(+-inf, x) is +inf even for a NaN x; otherwise a NaN gives a NaN.

namespace orb {

float HypotDoubleRounded(float a, float b);

} // namespace orb
