#pragma once

// The RANSAC loop of the homography estimation. Samples do not depend on the
// scores, so the batched build draws up to eight of them ahead in loop order,
// solves their Jacobi decompositions together in vector lanes and then scores
// them one after another exactly as the one-sample-at-a-time loop does:
// same matrix, masks, pair order, iteration count and messages.

#include <cstdint>

#include "OrbExtractBase.h"
#include "qomod/QoMod.h"

namespace orb {

// Both loops log under the caller's names ("RansacEstimationFov" in the
// module "OrbExtractMatchHandle").
KRetCode RansacLoopSequential(PairSet &pairs, float hMatrix[9], const RansacSettings &settings, uint8_t *scratch);
KRetCode RansacLoopBatched(PairSet &pairs, float hMatrix[9], const RansacSettings &settings, uint8_t *scratch);

// The batched loop unless QOMOD_FORCE_REFERENCE=1 or
// SetRansacForceSequential(true).
KRetCode RansacLoop(PairSet &pairs, float hMatrix[9], const RansacSettings &settings, uint8_t *scratch);
void SetRansacForceSequential(bool force);

} // namespace orb
