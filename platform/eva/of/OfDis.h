#pragma once

// Dense optical flow of the host vision engine: coarse-to-fine dense inverse
// search (patch-wise inverse-compositional Gauss-Newton on an image pyramid)
// with patch densification. One object holds every buffer it needs for one
// image size, allocated once by Init; Compute allocates nothing and keeps no
// state between frames (its densification sums start at zero and are left at
// zero, cleared by the passes that read them), so the result depends only on
// the two images and the parameters. Objects share nothing: several may run
// at once on different threads.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace qomod_eva_of {

// Parameters a frame may change (the per-frame configuration list).
struct DisFrameParams {
    // Patches whose RMS gradient is below flatnessThresh / 4 grey levels per
    // pixel are not refined and count little in densification, unless
    // flatnessOverride is set.
    int32_t flatnessThresh = 4;
    bool flatnessOverride = false;
    // Confidence = weighted mean of four terms: photometric residual,
    // texture, agreement of the overlapping patches, refinement success.
    int32_t confWeight[4] = {14, 7, 7, 4};
    // 3 x 3 median of the flow before upsampling.
    bool medianFilter = false;
    // Vectors whose confidence is below holeFillThresh take the
    // confidence-weighted mean of their confident 3 x 3 neighbours.
    bool holeFill = false;
    int32_t holeFillThresh = 128;
    // Gauss-Newton iterations per patch and pyramid level.
    int32_t iterations = 4;
};

class DisFlow {
public:
    static constexpr int kPatch = 8;
    static constexpr int kStride = 4;
    static constexpr int kBorder = 16;
    static constexpr int kMaxLevels = 8;
    // Full-resolution refinement: flow of at least kRefineFlow input pixels
    // on the finest pyramid level marks a moving area; patches within
    // kRefineReach grid steps of it are solved at the input size.
    static constexpr float kRefineFlow = 1.5f;
    static constexpr int kRefineReach = 1;
    // ... unless more than kRefineShareNum / kRefineShareDen of the patches
    // would be solved again.
    static constexpr size_t kRefineShareNum = 1;
    static constexpr size_t kRefineShareDen = 3;

    // Sizes every buffer for width x height images. False when the size is
    // too small for one patch at the finest computed level or allocation fails.
    bool Init(int width, int height);

    int Width() const { return mWidth; }
    int Height() const { return mHeight; }

    // Forward flow ref -> cur. flow: interleaved int16 (x, y) in 1/16 pixel,
    // flowStride vectors per row; conf: one byte per vector (higher is more
    // reliable), confStride bytes per row, or null.
    void Compute(const uint8_t *ref, int refStride, const uint8_t *cur, int curStride, const DisFrameParams &params,
                 int16_t *flow, int flowStride, uint8_t *conf, int confStride);

private:
    struct Level {
        int w = 0, h = 0;
        int padStride = 0;              // row stride of the padded current image
        std::vector<uint8_t> i0;        // reference, w x h
        std::vector<uint8_t> i1pad;     // current with kBorder replicated pixels around
        std::vector<float> i1f;         // the same as floats (solved levels)
        std::vector<int16_t> gx, gy;    // reference gradients, I[x+1] - I[x-1] (input size)
        std::vector<float> i0f, gxf, gyf;  // reference and gradients as floats (solved levels)
        std::vector<float> u, v;        // dense flow, pixels of this level
        int nx = 0, ny = 0;             // patch grid
        std::vector<int32_t> px, py;    // patch origins along x and y
    };

    void BuildLevel0(const uint8_t *ref, int refStride, const uint8_t *cur, int curStride);
    void Downsample(int k);
    void PadCurrent(int k);
    // Rows [row0, row1) of the reference gradients; with col0 and col1 (per
    // row) only the columns [col0[y], col1[y]) of row y.
    void Gradients(int k, int row0 = 0, int row1 = 1 << 30, const int32_t *col0 = nullptr,
                   const int32_t *col1 = nullptr);
    // The reference and all its gradients as floats.
    void FloatGradients(int k);
    // active: one byte per patch of the level's grid, non-zero for the
    // patches to solve; null solves every patch.
    void SolveLevel(int k, const DisFrameParams &params, bool last, const uint8_t *active = nullptr);
    void Upsample(const DisFrameParams &params, int16_t *flow, int flowStride, uint8_t *conf, int confStride);
    // Marks the full-resolution patches near flow of at least kRefineFlow.
    bool SelectRefinePatches();
    // Overwrites the output where full-resolution patches were solved.
    void WriteRefined(int16_t *flow, int flowStride);

    int mWidth = 0, mHeight = 0;
    // The pyramid is solved down to mFinest (half the input size); at the
    // input size only the patches where motion was found are solved again,
    // which sharpens the flow of moving objects (their boundaries and their
    // speed) at a small part of the cost of a full level.
    int mFinest = 1, mCoarsest = 1;
    std::vector<uint8_t> mMoving;     // per finest-level pixel: flow above kRefineFlow
    std::vector<uint8_t> mActive;     // per full-resolution patch: solved again
    std::vector<uint8_t> mSeedH;      // seeds of that grid, widened along rows
    std::vector<uint8_t> mRowOr;      // moving pixels of a patch row's footprint
    std::vector<int32_t> mGradCol0, mGradCol1;  // per input row: columns under refined patches
    int mRefineRow0 = 0, mRefineRow1 = 0;  // rows those patches cover
    Level mLevels[kMaxLevels];

    // Densification accumulators, sized for the largest solved level; zero
    // outside a level's solve.
    std::vector<float> mAccW, mAccU, mAccV, mAccUU, mAccCnt, mAccGood;
    std::vector<uint8_t> mConfF;      // confidence at the finest solved level
    std::vector<float> mTmpU, mTmpV;  // median / hole-fill scratch
    std::vector<float> mRowU, mRowV;  // horizontal upsampling pass
    std::vector<int32_t> mUpX0, mUpX1, mUpY0, mUpY1;
    std::vector<float> mUpWx, mUpWy;
};

} // namespace qomod_eva_of
