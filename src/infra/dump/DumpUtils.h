#pragma once

// Debug dumps (raw buffers, the flow colour image), drawing into a 4:2:0
// frame, and checked file operations.

#include <cstdint>
#include <string>

#include "qomod/QoMod.h"

namespace Vex {

// Dump directory: the dump root (QOMOD_DUMP_ROOT on the host, default
// "/data/vendor/camera/Mod") followed by "/" + subdir, or the root itself for
// an empty subdir. Directories are never created here.
std::string DumpDir(const char *subdir);

// Raw writers: 0 on success, -1 on failure.
int SaveBuffToFile(const char *dir, const void *data, uint32_t height, uint32_t width, uint64_t size);
int SaveBuffToFilePatch(const char *dir, const void *data, uint64_t size);
int SaveBuffToFileFloatPatch(const char *dir, const float *data, uint64_t count);
int SaveBuffToFileFloat(const char *dir, const float *data, uint64_t count);

// Flow colour image (binary PPM). layout 0: interleaved (x, y); 1: planar.
// 0 on success, 1 on failure.
int writeFlowColor(const char *path, const int16_t *flow, uint64_t width, uint64_t height, int layout);

// Drawing into a frame of `height` luma rows at `stride` bytes followed by
// the interleaved chroma plane (height * stride * 3 / 2 bytes); anything
// outside the frame is clipped. Colours are 0-255 per channel (values outside
// are clamped). The rectangle outline is three pixels thick on the top and left
// edges and two on the bottom and right edges.
void DrawRectangle(uint8_t *frame, int stride, int height, int x, int y, int w, int h, int R, int G, int B);
void DrawPoint(uint8_t *frame, int stride, int height, int x, int y, int R, int G, int B);

// The same, additionally never writing at or beyond frame + frameBytes, for a
// caller whose buffer may be smaller than the geometry it states.
void DrawRectangle(uint8_t *frame, uint64_t frameBytes, int stride, int height, int x, int y, int w, int h, int R,
                   int G, int B);
void DrawPoint(uint8_t *frame, uint64_t frameBytes, int stride, int height, int x, int y, int R, int G, int B);

// True when path must be refused: null, or holding "./" or "../" anywhere
// (logs "it is not absulate path"). A plain relative path such as data/x passes.
bool IsRelativePath(const char *path);

KRetCode ReadFile(const char *path, void *buf, uint64_t len);
KRetCode WriteFile(const char *path, const void *data, uint64_t len);
bool IsFileValid(const char *path);
uint64_t GetFileSize(const char *path);

} // namespace Vex
