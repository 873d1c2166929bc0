#pragma once

// Flat interface of the ORB engine: feature points with 512-bit descriptors,
// descriptor matching with a RANSAC homography, and the homography warp.
// Every call takes its parameter record and the record's size in bytes; a
// size other than the record's fixed size is rejected with RC_InvalidArgument.
//
// The records are byte-packed and their sizes are part of the interface.
// Reserved stretches are never read or written by the engine.

#include <cstddef>
#include <cstdint>

#include "qomod/QoMod.h"

// Pixel formats as four-character codes, first character in the top byte.
constexpr uint32_t ORB_IMAGE_FORMAT_GRAY = 0x47524159u;  // 'G''R''A''Y'
constexpr uint32_t ORB_IMAGE_FORMAT_NV12 = 0x4E563132u;  // 'N''V''1''2'

constexpr uint32_t ORB_DESCRIPTOR_BYTES = 64;
constexpr uint32_t ORB_MAX_WIDTH = 1920;
constexpr uint32_t ORB_MAX_HEIGHT = 1080;
constexpr uint32_t ORB_MAX_FEATURE_POINTS = 1024;
constexpr uint32_t ORB_MAX_MATCH_RESULTS = 1024;

// One feature point. The last 8 bytes are carried along unread.
struct FeaturePointInfo {
    uint32_t x;      // column
    uint32_t y;      // row
    uint32_t score;  // corner response of the extractor
    uint8_t reserved[8];
};

// One candidate pair: the target (query) point, the fixed (searched) point,
// 512 minus their Hamming distance, and the fixed point's index.
struct MatchResult {
    FeaturePointInfo targetFeaturePointInfo;
    FeaturePointInfo fixedFeaturePointInfo;
    uint32_t score;
    uint8_t reserved[8];
    uint32_t fixedIndex;
};

#pragma pack(push, 1)

struct ORBMatchConfig {
    uint32_t descriptorType;
};

struct ORBExtractMatchInitParam {
    uint64_t descriptorSize;  // out: bytes per descriptor (64)
    uint8_t reserved0[72];
    uint32_t width;        // <= 1920
    uint32_t height;       // <= 1080
    uint32_t stride;       // >= width
    uint32_t sliceHeight;  // >= height
    uint32_t imageFormat;  // ORB_IMAGE_FORMAT_GRAY or ORB_IMAGE_FORMAT_NV12
    uint32_t featurePointType;
    uint32_t maxFeaturePointNum;  // <= 1024
    uint8_t enableDescriptorCalculate;
    uint32_t descriptorType;  // must equal matchConfig.descriptorType
    uint8_t reserved1[64];
    ORBMatchConfig matchConfig;
    uint32_t maxMatchResultNum;  // <= 1024
    uint8_t reserved2[320];
};

struct ORBExtractProcessParam {
    FeaturePointInfo *featurePointInfos;  // out: room for needFeaturePointNum points
    uint8_t *descriptors;                 // out: 64 bytes per point
    uint32_t featurePointNum;             // out
    uint32_t needFeaturePointNum;         // <= 1024
    uint8_t reserved0[64];
    uint8_t *img;  // 8-bit grey, modified in place by the pre-filters
    uint32_t width;
    uint32_t height;
    uint32_t stride;
    uint32_t sliceHeight;
    uint8_t enableHEQ;
    uint8_t enableGaussBlur;
    uint8_t enableFpx;  // 0: describe the points already in featurePointInfos
    uint8_t reserved1[256];
};

struct ORBMatchProcessParam {
    MatchResult *matchResults;  // out: room for targetFeaturePointNum records
    uint64_t matchResultNum;    // out: inlier pairs
    float hMatrix[9];           // out: row-major, maps target points onto fixed points
    uint32_t needFeaturePointPairNum;
    uint8_t enablePriorHMatrixMatchOpt;
    uint8_t enableBidirectionalMatchOpt;
    uint8_t enableRANSACOpt;
    uint8_t enableHMatrixCalculate;
    uint8_t reserved0[64];
    FeaturePointInfo *fixedFeaturePointInfos;
    uint8_t *fixedDescriptors;
    uint64_t fixedFeaturePointNum;  // <= 1024
    FeaturePointInfo *targetFeaturePointInfos;
    uint8_t *targetDescriptors;
    uint64_t targetFeaturePointNum;  // <= 1024
    uint8_t reserved1[288];
};

struct ORBWarpProcessParam {
    float hMatrix[9];  // maps output pixel coordinates to input coordinates
    uint8_t *inputImg;
    uint32_t width;
    uint32_t height;
    uint32_t channels;  // bytes per pixel
    uint8_t *outputImg;
    uint8_t reserved[256];
};

#pragma pack(pop)

class ORBExtractMatchHandle;

KRetCode ORBExtractMatchAlgoInit(ORBExtractMatchHandle **handle, ORBExtractMatchInitParam *param,
                                 uint64_t sizeOfParam);
KRetCode ORBExtractAlgoProcess(ORBExtractMatchHandle *handle, ORBExtractProcessParam *param, uint64_t sizeOfParam);
KRetCode ORBMatchAlgoProcess(ORBExtractMatchHandle *handle, ORBMatchProcessParam *param, uint64_t sizeOfParam);
KRetCode ORBWarpAlgoProcess(ORBExtractMatchHandle *handle, ORBWarpProcessParam *param, uint64_t sizeOfParam);
// Frees the handle and nulls *handle. Returns RC_NullPointer for a null
// pointer, -1 when releasing an engine resource failed (the handle is freed
// all the same), else 0.
KRetCode ORBExtractMatchAlgoDeinit(ORBExtractMatchHandle **handle);

// ---- layout checks ----------------------------------------------------------

static_assert(sizeof(FeaturePointInfo) == 20, "FeaturePointInfo layout");
static_assert(offsetof(FeaturePointInfo, x) == 0, "");
static_assert(offsetof(FeaturePointInfo, y) == 4, "");
static_assert(offsetof(FeaturePointInfo, score) == 8, "");
static_assert(offsetof(FeaturePointInfo, reserved) == 12, "");

static_assert(sizeof(MatchResult) == 56, "MatchResult layout");
static_assert(offsetof(MatchResult, targetFeaturePointInfo) == 0, "");
static_assert(offsetof(MatchResult, fixedFeaturePointInfo) == 20, "");
static_assert(offsetof(MatchResult, score) == 40, "");
static_assert(offsetof(MatchResult, reserved) == 44, "");
static_assert(offsetof(MatchResult, fixedIndex) == 52, "");

static_assert(sizeof(ORBExtractMatchInitParam) == 505, "ORBExtractMatchInitParam layout");
static_assert(offsetof(ORBExtractMatchInitParam, descriptorSize) == 0, "");
static_assert(offsetof(ORBExtractMatchInitParam, reserved0) == 8, "");
static_assert(offsetof(ORBExtractMatchInitParam, width) == 80, "");
static_assert(offsetof(ORBExtractMatchInitParam, height) == 84, "");
static_assert(offsetof(ORBExtractMatchInitParam, stride) == 88, "");
static_assert(offsetof(ORBExtractMatchInitParam, sliceHeight) == 92, "");
static_assert(offsetof(ORBExtractMatchInitParam, imageFormat) == 96, "");
static_assert(offsetof(ORBExtractMatchInitParam, featurePointType) == 100, "");
static_assert(offsetof(ORBExtractMatchInitParam, maxFeaturePointNum) == 104, "");
static_assert(offsetof(ORBExtractMatchInitParam, enableDescriptorCalculate) == 108, "");
static_assert(offsetof(ORBExtractMatchInitParam, descriptorType) == 109, "");
static_assert(offsetof(ORBExtractMatchInitParam, reserved1) == 113, "");
static_assert(offsetof(ORBExtractMatchInitParam, matchConfig) == 177, "");
static_assert(offsetof(ORBExtractMatchInitParam, maxMatchResultNum) == 181, "");
static_assert(offsetof(ORBExtractMatchInitParam, reserved2) == 185, "");

static_assert(sizeof(ORBExtractProcessParam) == 371, "ORBExtractProcessParam layout");
static_assert(offsetof(ORBExtractProcessParam, featurePointInfos) == 0, "");
static_assert(offsetof(ORBExtractProcessParam, descriptors) == 8, "");
static_assert(offsetof(ORBExtractProcessParam, featurePointNum) == 16, "");
static_assert(offsetof(ORBExtractProcessParam, needFeaturePointNum) == 20, "");
static_assert(offsetof(ORBExtractProcessParam, reserved0) == 24, "");
static_assert(offsetof(ORBExtractProcessParam, img) == 88, "");
static_assert(offsetof(ORBExtractProcessParam, width) == 96, "");
static_assert(offsetof(ORBExtractProcessParam, height) == 100, "");
static_assert(offsetof(ORBExtractProcessParam, stride) == 104, "");
static_assert(offsetof(ORBExtractProcessParam, sliceHeight) == 108, "");
static_assert(offsetof(ORBExtractProcessParam, enableHEQ) == 112, "");
static_assert(offsetof(ORBExtractProcessParam, enableGaussBlur) == 113, "");
static_assert(offsetof(ORBExtractProcessParam, enableFpx) == 114, "");
static_assert(offsetof(ORBExtractProcessParam, reserved1) == 115, "");

static_assert(sizeof(ORBMatchProcessParam) == 460, "ORBMatchProcessParam layout");
static_assert(offsetof(ORBMatchProcessParam, matchResults) == 0, "");
static_assert(offsetof(ORBMatchProcessParam, matchResultNum) == 8, "");
static_assert(offsetof(ORBMatchProcessParam, hMatrix) == 16, "");
static_assert(offsetof(ORBMatchProcessParam, needFeaturePointPairNum) == 52, "");
static_assert(offsetof(ORBMatchProcessParam, enablePriorHMatrixMatchOpt) == 56, "");
static_assert(offsetof(ORBMatchProcessParam, enableBidirectionalMatchOpt) == 57, "");
static_assert(offsetof(ORBMatchProcessParam, enableRANSACOpt) == 58, "");
static_assert(offsetof(ORBMatchProcessParam, enableHMatrixCalculate) == 59, "");
static_assert(offsetof(ORBMatchProcessParam, reserved0) == 60, "");
static_assert(offsetof(ORBMatchProcessParam, fixedFeaturePointInfos) == 124, "");
static_assert(offsetof(ORBMatchProcessParam, fixedDescriptors) == 132, "");
static_assert(offsetof(ORBMatchProcessParam, fixedFeaturePointNum) == 140, "");
static_assert(offsetof(ORBMatchProcessParam, targetFeaturePointInfos) == 148, "");
static_assert(offsetof(ORBMatchProcessParam, targetDescriptors) == 156, "");
static_assert(offsetof(ORBMatchProcessParam, targetFeaturePointNum) == 164, "");
static_assert(offsetof(ORBMatchProcessParam, reserved1) == 172, "");

static_assert(sizeof(ORBWarpProcessParam) == 320, "ORBWarpProcessParam layout");
static_assert(offsetof(ORBWarpProcessParam, hMatrix) == 0, "");
static_assert(offsetof(ORBWarpProcessParam, inputImg) == 36, "");
static_assert(offsetof(ORBWarpProcessParam, width) == 44, "");
static_assert(offsetof(ORBWarpProcessParam, height) == 48, "");
static_assert(offsetof(ORBWarpProcessParam, channels) == 52, "");
static_assert(offsetof(ORBWarpProcessParam, outputImg) == 56, "");
static_assert(offsetof(ORBWarpProcessParam, reserved) == 64, "");
