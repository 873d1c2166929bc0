// MotionObjDetAlgoProcess on arbitrary process records and frames.
//
// Every pointer of the record points at a buffer of its own, allocated to the
// size the record claims (the image to its capacity, at least what its
// geometry needs; the flow to its height x stride vectors), so the sanitizer
// sees any access past what the caller handed over. Two instances live for
// the whole run: one computes the flow itself, one takes the caller's flow
// records (bypass of the flow stage). Each input starts from a Reset, runs one
// to three frames and checks the output record after each of them. Frames are
// small most of the time: the time per input is the pipeline's work on its
// pixels (Init, Reset and library loading are a few percent of it).

#include <dlfcn.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "FuzzSupport.h"
#include "qomod/QoMod.h"

namespace {

// Byte-exact frame of the record: the fixed 577-byte layout, with a guard
// after it that the library must leave alone.
struct Record {
    MotionObjDetAlgoProcessParam param;
    uint8_t guard[64];
};

void Fail(const char *what, int value = 0)
{
    std::fprintf(stderr, "process fuzzer: %s (%d)\n", what, value);
    std::abort();
}

struct Instances {
    void *computedFlow = nullptr;
    void *callerFlow = nullptr;
};

void *OpenInstance(const std::string &configPath)
{
    static uint8_t allocator[32];
    MotionObjDetAlgoInitParam init{};
    init.configPath = configPath.c_str();
    init.pAllocator = allocator;
    void *handle = nullptr;
    const KRetCode rc = MotionObjDetAlgoInit(&handle, &init, sizeof(init));
    if (rc != RC_OK || handle == nullptr) {
        Fail("MotionObjDetAlgoInit failed", rc);
    }
    return handle;
}

std::string WriteConfig(const char *name, int byPassOf)
{
    const std::string path = qomod_fuzz::ScratchDir() + "/" + name;
    const std::string xml = std::string("<?xml version=\"1.0\"?>\n<ModConfig>\n") +
                            "  <ByPassAlgo byPassRegis=\"0\" byPassOf=\"" + std::to_string(byPassOf) +
                            "\" byPassProcess=\"0\"/>\n"
                            "  <MinBoxBorder minBoxBorder=\"4\"/>\n"
                            "  <MinDiffPointInBox minDiffPointInBox=\"20\"/>\n"
                            "  <MadThreshold madThreshold=\"64\"/>\n"
                            "  <OpticalFlowParam height=\"240\" width=\"320\"/>\n"
                            "</ModConfig>\n";
    qomod_fuzz::WriteFile(path, reinterpret_cast<const uint8_t *>(xml.data()), xml.size());
    return path;
}

// Libraries the pipeline loads by path. Held open, their code stays mapped
// even when an instance unloads them: libFuzzer keeps the coverage counters of
// every module it has seen.
void PinLibrary(const std::string &path)
{
    if (dlopen(path.c_str(), RTLD_NOW | RTLD_NODELETE) == nullptr) {
        std::fprintf(stderr, "process fuzzer: %s\n", dlerror());
        std::abort();
    }
}

Instances &TheInstances()
{
    static Instances instances = [] {
        Instances in;
        in.computedFlow = OpenInstance(WriteConfig("computed-flow.xml", 0));
        in.callerFlow = OpenInstance(WriteConfig("caller-flow.xml", 1));
        // Closed before the leak check at exit, which runs after this.
        std::atexit([] {
            Instances &all = TheInstances();
            if (MotionObjDetAlgoDeinit(&all.computedFlow) != RC_OK ||
                MotionObjDetAlgoDeinit(&all.callerFlow) != RC_OK) {
                Fail("MotionObjDetAlgoDeinit failed");
            }
        });
        return in;
    }();
    return instances;
}

// The fillers below loop over every pixel and vector the fuzzer itself
// writes: left without coverage instrumentation, their comparisons would cost
// more than the library's work on a small frame and tell the fuzzer nothing.
#define QOMOD_FUZZ_NO_COVERAGE __attribute__((no_sanitize("coverage")))

// What stays the same over the frames of one input: the texture, how coarse
// it is, how far the camera pans per frame, and whether frames of any size
// are drawn (WideInput).
struct Scene {
    uint32_t seed = 0;
    int cell = 1;
    int panX = 0;
    int panY = 0;
    bool wide = false;
};

// A grey level pattern with some structure for the registration and the flow
// to work on: a texture of cell x cell squares from a seed, shifted by the
// pan, and a block that moves between frames. The cell size sets how many
// corners the registration finds: one per pixel on the finest texture (the
// extractor's limit on any frame size), a few on the coarsest, none on a flat
// frame.
QOMOD_FUZZ_NO_COVERAGE void FillLuma(uint8_t *luma, int width, int height, int stride, const Scene &scene, int t,
                                     int bx, int by, int bs, uint8_t level)
{
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            const uint32_t cx = static_cast<uint32_t>(x + t * scene.panX + 4096) / static_cast<uint32_t>(scene.cell);
            const uint32_t cy = static_cast<uint32_t>(y + t * scene.panY + 4096) / static_cast<uint32_t>(scene.cell);
            uint32_t h = (cx * 73856093u) ^ (cy * 19349663u) ^ scene.seed;
            h *= 2654435761u;
            uint8_t v = static_cast<uint8_t>(h >> 24);
            if (x >= bx && x < bx + bs && y >= by && y < by + bs) {
                v = level;
            }
            luma[static_cast<size_t>(y) * stride + x] = v;
        }
    }
}

// Background motion, and the block's own where it is.
QOMOD_FUZZ_NO_COVERAGE void FillFlow(int16_t *flow, int64_t vectors, int32_t stride, int bx, int by, int bs,
                                     int16_t dx, int16_t dy, int16_t mx, int16_t my)
{
    for (int64_t i = 0; i < vectors; ++i) {
        const int64_t row = stride > 0 ? i / stride : 0;
        const int64_t col = stride > 0 ? i % stride : 0;
        const bool inBlock = col * 2 >= bx && col * 2 < bx + bs && row * 2 >= by && row * 2 < by + bs;
        flow[static_cast<size_t>(i) * 2] = inBlock ? mx : dx;
        flow[static_cast<size_t>(i) * 2 + 1] = inBlock ? my : dy;
    }
}

// Frames anywhere in the accepted range come from one input in 128, chosen by
// a hash of the whole input rather than by one of its bytes: a mutated copy of
// a large-frame input is large again only by chance, so however many of them
// the corpus collects (their longer loops count as new features), they take a
// bounded share of the time. Every stage costs in proportion to the pixels; a
// 640 x 480 frame takes twenty times a 64 x 64 one.
bool WideInput(const uint8_t *data, size_t size)
{
    uint64_t h = 14695981039346656037ull;
    for (size_t i = 0; i < size; ++i) {
        h = (h ^ data[i]) * 1099511628211ull;
    }
    return h % 128 == 0;
}

// Geometry in the accepted range most of the time, its edges and anything at
// all now and then. Small values (lo to lo + span) are the common case; the
// whole range and both sides of its upper edge only on a wide input, the
// others get just the values past the edge (refused at the entry, at no
// cost). lo may exceed hi when it comes from an earlier fuzzed value.
int32_t PickDimension(FuzzedDataProvider &in, int64_t lo, int64_t hi, int64_t span, bool wide)
{
    if (lo > hi) {
        hi = lo;
    }
    auto clamp = [](int64_t v) {
        return static_cast<int32_t>(std::max<int64_t>(INT32_MIN, std::min<int64_t>(INT32_MAX, v)));
    };
    switch (in.ConsumeIntegralInRange<int>(0, 15)) {
        case 0:
            return in.ConsumeIntegral<int32_t>();
        case 1:
            return clamp(in.ConsumeIntegralInRange<int64_t>(lo - 4, lo + 4));
        case 2:
            return clamp(in.ConsumeIntegralInRange<int64_t>(wide ? hi - 4 : hi + 1, hi + 4));
        case 3:
            if (wide) {
                return clamp(in.ConsumeIntegralInRange<int64_t>(lo, hi));
            }
            [[fallthrough]];
        default:
            return clamp(in.ConsumeIntegralInRange<int64_t>(lo, std::min(hi, lo + span)));
    }
}

struct Frame {
    std::unique_ptr<uint8_t[]> image;
    std::unique_ptr<int16_t[]> flow;
    std::unique_ptr<uint8_t[]> confidence;
    std::unique_ptr<uint8_t[]> depth;
    MotionObjDetImage img{};
    MotionObjDetFlow of{};
    MotionObjDetDepth dep{};
};

void BuildFrame(FuzzedDataProvider &in, int t, const Scene &scene, Frame &f)
{
    constexpr int64_t kSmallSpan = 32;
    const int32_t width = PickDimension(in, QOMOD_MIN_WIDTH, QOMOD_MAX_WIDTH, kSmallSpan, scene.wide);
    const int32_t height = PickDimension(in, QOMOD_MIN_HEIGHT, QOMOD_MAX_HEIGHT, kSmallSpan, scene.wide);
    int32_t stride = width;
    if (in.ConsumeBool()) {
        stride = PickDimension(in, width, QOMOD_MAX_STRIDE, kSmallSpan, scene.wide);
    }
    // What the geometry needs: the luma rows then half as many chroma rows.
    int64_t need = 0;
    if (width > 0 && height > 0 && stride >= width && stride <= QOMOD_MAX_STRIDE && height <= 4 * QOMOD_MAX_HEIGHT) {
        need = static_cast<int64_t>(stride) * height + static_cast<int64_t>(stride) * (height / 2);
    }
    // Capacity: what the geometry needs or a little more; the record's
    // capacity is always the allocation's size. QOMOD_FUZZ_SHORT_BUFFERS=1
    // also hands over frames whose buffer is shorter than their geometry
    // (the capacity field still telling the truth), which a library that
    // checks the capacity refuses.
    static const bool shortBuffers = std::getenv("QOMOD_FUZZ_SHORT_BUFFERS") != nullptr;
    int64_t capacity = need + in.ConsumeIntegralInRange<int64_t>(0, 64);
    if (shortBuffers && in.ConsumeBool()) {
        capacity = need - in.ConsumeIntegralInRange<int64_t>(0, need);
        if (in.ConsumeIntegralInRange<int>(0, 7) == 0) {
            capacity = in.ConsumeIntegralInRange<int64_t>(1, 4096);
        }
    }
    if (capacity < 1) {
        capacity = 1;
    }
    f.image.reset(new uint8_t[static_cast<size_t>(capacity)]);
    std::memset(f.image.get(), 0x80, static_cast<size_t>(capacity));
    const int bs = in.ConsumeIntegralInRange<int>(0, 120);
    // The block starts inside the frame, whatever its size.
    const int bx = in.ConsumeIntegralInRange<int>(0, std::clamp<int32_t>(width, 0, 640)) +
                   t * in.ConsumeIntegralInRange<int>(-12, 12);
    const int by = in.ConsumeIntegralInRange<int>(0, std::clamp<int32_t>(height, 0, 480)) +
                   t * in.ConsumeIntegralInRange<int>(-12, 12);
    const uint8_t level = in.ConsumeIntegral<uint8_t>();
    if (need > 0 && need <= capacity) {
        FillLuma(f.image.get(), width, height, stride, scene, t, bx, by, bs, level);
    }
    // Raw bytes from the input over the start of the frame.
    const std::vector<uint8_t> raw = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 256));
    if (!raw.empty()) {
        std::memcpy(f.image.get(), raw.data(), std::min(raw.size(), static_cast<size_t>(capacity)));
    }

    f.img.data = f.image.get();
    f.img.capacity = static_cast<uint64_t>(capacity);
    f.img.size = in.ConsumeBool() ? f.img.capacity : in.ConsumeIntegralInRange<uint64_t>(0, f.img.capacity);
    f.img.width = width;
    f.img.height = height;
    f.img.strideWidth = stride;
    f.img.strideHeight = in.ConsumeIntegral<int32_t>();

    // The flow record: the grid of the half frame most of the time (the only
    // grid the motion stage takes from the caller), its rows sometimes wider
    // than the grid; anything now and then.
    int32_t fw = width / 2, fh = height / 2;
    int32_t fstride = fw;
    if (in.ConsumeBool()) {
        fstride = PickDimension(in, fw, 1024, 16, scene.wide);
    }
    if (in.ConsumeIntegralInRange<int>(0, 3) == 0) {
        fh = PickDimension(in, 0, 240, 16, scene.wide);
        fw = PickDimension(in, 0, 320, 16, scene.wide);
        fstride = in.ConsumeBool() ? fw : PickDimension(in, fw, 1024, 16, scene.wide);
    }
    // The buffer holds every vector the record claims, whatever the rows'
    // layout; a claim too large to allocate is cut down to fewer rows, so the
    // record never lies about its buffer. Only a wide input needs room for
    // the largest grid; filling a megabyte of vectors for a frame that is
    // refused anyway took a tenth of the time.
    const int64_t kMaxVectors = int64_t(1) << (scene.wide ? 20 : 15);
    if (fw > 0 && fstride > 0 && std::max<int64_t>(fw, fstride) > kMaxVectors) {
        fw = std::min<int32_t>(fw, 1024);
        fstride = std::min<int32_t>(fstride, 1024);
    }
    if (fh > 0 && fw > 0 && fstride > 0 && static_cast<int64_t>(fh) * std::max(fw, fstride) > kMaxVectors) {
        fh = static_cast<int32_t>(kMaxVectors / std::max(fw, fstride));
    }
    int64_t vectors = 1;
    if (fh > 0 && fw > 0 && fstride > 0) {
        vectors = std::max<int64_t>(static_cast<int64_t>(fh) * fstride, static_cast<int64_t>(fh - 1) * fstride + fw);
    }
    f.flow.reset(new int16_t[static_cast<size_t>(vectors) * 2]);
    const int16_t dx = in.ConsumeIntegral<int16_t>();
    const int16_t dy = in.ConsumeIntegral<int16_t>();
    const int16_t mx = in.ConsumeIntegral<int16_t>();
    const int16_t my = in.ConsumeIntegral<int16_t>();
    FillFlow(f.flow.get(), vectors, fstride, bx, by, bs, dx, dy, mx, my);
    const std::vector<uint8_t> rawFlow = in.ConsumeBytes<uint8_t>(in.ConsumeIntegralInRange<size_t>(0, 128));
    if (!rawFlow.empty()) {
        std::memcpy(f.flow.get(), rawFlow.data(), std::min(rawFlow.size(), static_cast<size_t>(vectors) * 4));
    }
    // Read by no stage: one byte, so a read past it shows.
    f.confidence.reset(new uint8_t[1]);
    f.depth.reset(new uint8_t[1]);
    f.of.flow = in.ConsumeIntegralInRange<int>(0, 31) == 0 ? nullptr : f.flow.get();
    f.of.confidence = in.ConsumeIntegralInRange<int>(0, 31) == 0 ? nullptr : f.confidence.get();
    f.of.height = fh;
    f.of.width = fw;
    f.of.stride = fstride;
    f.dep.alignedDepthData = in.ConsumeIntegralInRange<int>(0, 31) == 0 ? nullptr : f.depth.get();
    f.dep.depthFlag = in.ConsumeIntegral<int32_t>();
}

void CheckOutput(KRetCode rc, const Record &before, const Record &after, const Frame &f)
{
    if (rc != RC_OK && rc != RC_InvalidArgument) {
        Fail("unexpected result code", rc);
    }
    // Only the output part of the record is the library's to write.
    if (std::memcmp(&before.param, &after.param, offsetof(MotionObjDetAlgoProcessParam, output)) != 0 ||
        std::memcmp(before.param.reserved1, after.param.reserved1, sizeof(before.param.reserved1)) != 0 ||
        std::memcmp(before.guard, after.guard, sizeof(before.guard)) != 0) {
        Fail("bytes outside the output part of the record changed");
    }
    const MotionObjDetOutput &out = after.param.output;
    if (rc == RC_InvalidArgument) {
        if (std::memcmp(&before.param.output, &out, sizeof(out)) != 0) {
            Fail("a refused frame changed the output");
        }
        return;
    }
    if (out.valid > 1) {
        Fail("valid is neither 0 nor 1", out.valid);
    }
    if (out.objNum < 0 || out.objNum > MOTION_OBJ_MAX_NUM) {
        Fail("objNum out of range", out.objNum);
    }
    if (out.valid == 0) {
        if (out.objNum != 0) {
            Fail("objects in a frame without result", out.objNum);
        }
        return;
    }
    for (int i = 0; i < out.objNum; ++i) {
        const MotionObj &o = out.obj[i];
        if (o.xmin < 0 || o.ymin < 0 || o.xmin > o.xmax || o.ymin > o.ymax || o.xmax > f.img.width ||
            o.ymax > f.img.height) {
            std::fprintf(stderr, "box %d: %d %d %d %d in %d x %d\n", i, o.xmin, o.ymin, o.xmax, o.ymax, f.img.width,
                         f.img.height);
            Fail("box outside the frame", i);
        }
        if (!std::isfinite(o.vx) || !std::isfinite(o.vy) || !std::isfinite(o.norm) || o.norm < 0.0f) {
            Fail("velocity not finite", i);
        }
        if (i > 0 && o.norm > out.obj[i - 1].norm) {
            Fail("objects not fastest first", i);
        }
    }
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***)
{
    qomod_fuzz::DefaultEnv("QOMOD_LOG_FILE", "/dev/null");
    const std::string lib = qomod_fuzz::BuildLibDir();
    qomod_fuzz::DefaultEnv("QOMOD_DSP_STUB", lib + "/libMOJDspAlgo_stub.so");
    qomod_fuzz::DefaultEnv("QOMOD_DECRYPT_LIB", lib + "/libCoffer.so");
    qomod_fuzz::DefaultEnv("QOMOD_DUMP_ROOT", qomod_fuzz::ScratchDir() + "/dump");
    PinLibrary(std::getenv("QOMOD_DSP_STUB"));
    PinLibrary(lib + "/libMOJDspAlgo_skel.so");
    PinLibrary(std::getenv("QOMOD_DECRYPT_LIB"));
    TheInstances();
    return 0;
}

namespace {

struct FrameResult {
    KRetCode rc;
    MotionObjDetOutput output;
};

// One pass over an input: a Reset, then its frames, each checked.
void RunInput(const uint8_t *data, size_t size, std::vector<FrameResult> &results)
{
    static const bool verbose = std::getenv("QOMOD_FUZZ_VERBOSE") != nullptr;
    FuzzedDataProvider in(data, size);
    Instances &instances = TheInstances();
    void *handle = in.ConsumeBool() ? instances.callerFlow : instances.computedFlow;
    if (MotionObjDetAlgoReset(handle) != RC_OK) {
        Fail("MotionObjDetAlgoReset failed");
    }
    Scene scene;
    scene.wide = WideInput(data, size);
    scene.seed = in.ConsumeIntegral<uint32_t>();
    scene.cell = 1 << in.ConsumeIntegralInRange<int>(0, 6);
    scene.panX = in.ConsumeIntegralInRange<int>(-8, 8);
    scene.panY = in.ConsumeIntegralInRange<int>(-8, 8);
    const int frames = in.ConsumeIntegralInRange<int>(1, 3);
    for (int t = 0; t < frames; ++t) {
        Frame f;
        BuildFrame(in, t, scene, f);
        auto record = std::make_unique<Record>();
        std::memset(record.get(), 0xA5, sizeof(Record));
        MotionObjDetAlgoProcessParam &p = record->param;
        p.input.img = in.ConsumeIntegralInRange<int>(0, 31) == 0 ? nullptr : &f.img;
        p.input.of = in.ConsumeIntegralInRange<int>(0, 31) == 0 ? nullptr : &f.of;
        p.depth = in.ConsumeIntegralInRange<int>(0, 31) == 0 ? nullptr : &f.dep;
        p.cameraState = in.ConsumeBool() ? 1 : in.ConsumeIntegral<int32_t>();
        p.zoomRatio = in.ConsumeBool() ? 1.0f : in.ConsumeFloatingPoint<float>();
        if (verbose) {
            // Triage of a saved input: what each frame handed over.
            std::fprintf(stderr,
                         "frame %d: %s, image %d x %d stride %d size %llu capacity %llu, flow %d x %d stride %d, "
                         "cameraState %d zoom %g, img %s of %s depth %s, texture cell %d pan %d %d%s\n",
                         t, handle == instances.callerFlow ? "caller flow" : "computed flow", f.img.width,
                         f.img.height, f.img.strideWidth, static_cast<unsigned long long>(f.img.size),
                         static_cast<unsigned long long>(f.img.capacity), f.of.width, f.of.height, f.of.stride,
                         p.cameraState, static_cast<double>(p.zoomRatio), p.input.img ? "set" : "null",
                         p.input.of ? "set" : "null", p.depth ? "set" : "null", scene.cell, scene.panX, scene.panY, scene.wide ? ", wide" : "");
        }
        const Record before = *record;
        const KRetCode rc = MotionObjDetAlgoProcess(handle, &p, sizeof(p));
        CheckOutput(rc, before, *record, f);
        results.push_back({rc, record->param.output});
    }
}

} // namespace

// QOMOD_FUZZ_REPEAT=1 runs every input twice on its instance: the Reset at
// the start must leave nothing of the inputs before it, or a saved input
// would not reproduce what the fuzzer saw.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const bool repeat = std::getenv("QOMOD_FUZZ_REPEAT") != nullptr;
    std::vector<FrameResult> first;
    RunInput(data, size, first);
    if (repeat) {
        std::vector<FrameResult> second;
        RunInput(data, size, second);
        for (size_t t = 0; t < first.size(); ++t) {
            if (first[t].rc != second[t].rc ||
                std::memcmp(&first[t].output, &second[t].output, sizeof(MotionObjDetOutput)) != 0) {
                Fail("the same input gave another result on its second run, frame", static_cast<int>(t));
            }
        }
    }
    return 0;
}
