#include "OrbRansac.h"

#include <algorithm>
#include <atomic>
#include <utility>

#include "OrbDispatch.h"
#include "OrbJacobiLanes.h"
#include "OrbRansacScore.h"
#include "infra/log/Log.h"
#include "infra/safe/SecureFunc.h"

#undef LOG_TAG
#define LOG_TAG "OrbExtractMatchHandle"

namespace orb {
namespace {

constexpr const char *kFn = "RansacEstimationFov";

std::atomic<bool> gForceSequential{false};

// Inliers of the sample matrix into mask: count and error sum in pair order.
void ScoreSample(const PairSet &pairs, const float sample[9], float threshold, uint8_t *mask, int32_t &count,
                 float &err, SampleErrorsFn errors)
{
    const int32_t n = pairs.n;
    int32_t c = 0;
    float sum = 0.0f;
    // Errors of a chunk first (vector lanes), then the inlier sum in pair
    // order, as one running float.
    float e[64];
    for (int32_t j0 = 0; j0 < n; j0 += 64) {
        const int32_t len = std::min<int32_t>(64, n - j0);
        errors(pairs.a + j0, pairs.b + j0, len, sample, e);
        for (int32_t j = 0; j < len; j++) {
            const bool inlier = e[j] <= threshold;
            mask[j0 + j] = inlier ? 1 : 0;
            if (inlier) {
                c++;
                sum += e[j];
            }
        }
    }
    count = c;
    err = sum;
}

// Running state of one estimation, shared by both loops.
struct LoopState {
    // The two inlier masks of n pairs lie at the start of scratch.
    LoopState(const RansacSettings &settings, uint8_t *scratch, int32_t n)
        : iterations(settings.maxIterations), bestMask(scratch), curMask(scratch + n), errors(SampleErrorsKernel())
    {
    }
    int32_t best = 4;
    float bestError = 0.0f;
    int32_t iterations;
    uint8_t *bestMask;
    uint8_t *curMask;
    SampleErrorsFn errors;
};

// Scores the sample and takes it when it wins. RC_Error only when the copy
// into the output fails.
KRetCode ScoreAndUpdate(const PairSet &pairs, const float sample[9], float hMatrix[9], const RansacSettings &settings,
                        LoopState &st)
{
    const int32_t n = pairs.n;
    int32_t count = 0;
    float err = 0.0f;
    ScoreSample(pairs, sample, settings.threshold, st.curMask, count, err, st.errors);
    if (count > st.best || (count == st.best && err < st.bestError)) {
        int rc = memcpy_s(hMatrix, 9 * sizeof(float), sample, 9 * sizeof(float));
        if (rc != 0) {
            QLOGE_FN(kFn, "memcpy_s failed, err = %d", rc);
            return RC_Error;
        }
        st.bestError = err;
        st.iterations = RansacUpdateIterations(4, st.iterations, settings.confidence,
                                               static_cast<float>(n - count) / static_cast<float>(n));
        st.best = count;
        std::swap(st.bestMask, st.curMask);
    }
    return RC_OK;
}

void Compact(PairSet &pairs, const LoopState &st, int32_t iterationsRun)
{
    const int32_t n = pairs.n;
    int32_t k = 0;
    for (int32_t j = 0; j < n; j++) {
        if (st.bestMask[j] == 1) {
            pairs.a[k] = pairs.a[j];
            pairs.b[k] = pairs.b[j];
            k++;
        }
    }
    pairs.n = std::min(st.best, n);
    QLOGD_FN(kFn, "ransac iterations = %d, inliers = %d of %d", iterationsRun, pairs.n, n);
}

} // namespace

KRetCode RansacLoopSequential(PairSet &pairs, float hMatrix[9], const RansacSettings &settings, uint8_t *scratch)
{
    const int32_t n = pairs.n;
    LoopState st(settings, scratch, n);
    uint8_t *workspace = scratch + 2 * static_cast<size_t>(n);
    uint64_t state = ~0ull;
    float sample[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};

    int32_t i = 0;
    for (; i < st.iterations; i++) {
        OrbPoint sa[4], sb[4];
        KRetCode ret = GetSelectionSet(sa, sb, pairs, state);
        if (ret != RC_OK) {
            QLOGE_FN(kFn, "GetSelectionSet failed");
            return ret;
        }
        if (Homest2d(sa, sb, 4, sample, 2, workspace) != RC_OK) {
            QLOGE_FN(kFn, "Homest2d failed");
            continue;
        }
        if (ScoreAndUpdate(pairs, sample, hMatrix, settings, st) != RC_OK) {
            return RC_Error;
        }
    }
    Compact(pairs, st, i);
    return RC_OK;
}

KRetCode RansacLoopBatched(PairSet &pairs, float hMatrix[9], const RansacSettings &settings, uint8_t *scratch)
{
    const int32_t n = pairs.n;
    LoopState st(settings, scratch, n);
    uint64_t state = ~0ull;
    // Kept across samples and batches: a sample without spread scores the
    // previous sample's matrix again, as the one-at-a-time loop does.
    float sample[9] = {1, 0, 0, 0, 1, 0, 0, 0, 1};
    const JacobiLanesFn solve = JacobiLanesKernel();

    alignas(32) float ltl[kJacobiLanes][81];
    float w[kJacobiLanes][9];
    float v[kJacobiLanes][81];
    DltNormalization norm[kJacobiLanes];
    int32_t lane[kJacobiLanes];  // lane of each drawn sample, -1 without spread

    int32_t i = 0;
    while (i < st.iterations) {
        const int32_t want = std::min<int32_t>(kJacobiLanes, st.iterations - i);
        // Draws in loop order; a failed draw ends the batch (the loop would
        // stop there if it gets that far).
        int32_t drawn = 0, lanes = 0;
        bool drawFailed = false;
        for (; drawn < want; drawn++) {
            OrbPoint sa[4], sb[4];
            if (!DrawSelectionSet(sa, sb, pairs, state)) {
                drawFailed = true;
                break;
            }
            if (DltNormalMatrix(sa, sb, 4, ltl[lanes], norm[lanes])) {
                lane[drawn] = lanes++;
            } else {
                lane[drawn] = -1;
            }
        }
        if (lanes > 0) {
            solve(ltl, lanes, w, v, 2);
        }
        for (int32_t j = 0; j < drawn && i < st.iterations; j++, i++) {
            if (lane[j] >= 0) {
                DltFinish(v[lane[j]] + 8 * 9, norm[lane[j]], sample);
            }
            if (ScoreAndUpdate(pairs, sample, hMatrix, settings, st) != RC_OK) {
                return RC_Error;
            }
        }
        if (drawFailed && i < st.iterations) {
            LogSelectionSetFailure();
            QLOGE_FN(kFn, "GetSelectionSet failed");
            return RC_Error;
        }
    }
    Compact(pairs, st, i);
    return RC_OK;
}

void SetRansacForceSequential(bool force) { gForceSequential.store(force, std::memory_order_relaxed); }

KRetCode RansacLoop(PairSet &pairs, float hMatrix[9], const RansacSettings &settings, uint8_t *scratch)
{
    if (EnvForcesReference() || gForceSequential.load(std::memory_order_relaxed)) {
        return RansacLoopSequential(pairs, hMatrix, settings, scratch);
    }
    return RansacLoopBatched(pairs, hMatrix, settings, scratch);
}

} // namespace orb
