/*
 * Sets up one optical-flow engine, feeds it a pair of grey images and exposes the forward flow and
 * confidence it computes. Configure() makes the session and fills two lists, one used at creation
 * and one passed with each run; Open() creates the engine and allocates buffers from the sizes it
 * reports. After that, Load() fills the input images and Run() processes them, and the two can be
 * repeated for further pairs. Nothing is thrown on failure: ok stays false and has to be checked
 * before Load() or Run().
 */
#pragma once

// The host optical-flow engine driven through its public calls with the
// configuration the optical-flow stage passes, for tests and benchmarks.

#include <cstdint>
#include <cstring>

#include "Algo/Core/eva.h"
#include "eva/of_pairs.h"

namespace of_pairs {

// The engine through its public calls, as the optical-flow stage drives it.
struct Engine {
    int w, h;
    evaSession session = nullptr;
    evaHandle of = nullptr;
    evaImage ref{}, cur{};
    evaOFOutput out{};
    evaConfigList frame{};
    // Entries point at the parameter arrays and info in this object, and the lists point at the
    // entries. An Engine therefore has to stay in place: a copy's lists would still lead into the
    // original.
    evaConfig frameEntries[13]{};
    int32_t p1[6] = {1, 11, 10, 22, 8, 2}, p2[4] = {1, 33, 22, 63}, census[4] = {0, 0, 0, 0};
    int32_t confWeight[4] = {14, 7, 7, 4}, holeFill[4] = {128, 128, 1, 0}, prune = 0;
    int32_t am[5] = {128, 0, 0, 0, 0}, pack = 1, dir = 1;
    evaImageInfo info{};
    bool ok = false;
    // Kept apart from ok because Open(false) sets ok with no session started, and the destructor
    // must stop only a started one.
    bool started = false;
    evaOFOutBuffReq req{};

    evaConfig initEntries[9]{};
    evaConfigList init{};

    // Session and both configuration lists; Open() then creates the engine.
    explicit Engine(int width = 320, int height = 240, bool open = true) : w(width), h(height)
    {
        if (Configure() && open) {
            Open();
        }
    }

    bool Configure()
    {
        session = evaCreateSession(nullptr, nullptr, nullptr);
        if (session == nullptr || evaQueryImageInfo(EVA_COLORFORMAT_GRAY_8BIT, w, h, &info) != EVA_SUCCESS) {
            return false;
        }
        static const char *const initNames[] = {"ICONFIG_ACTUAL_FPS", "ICONFIG_OPERATIONAL_FPS",
                                                "ICONFIG_REF_IMAGE_INFO", "ICONFIG_CUR_IMAGE_INFO",
                                                "ICONFIG_AM_FILTER_CONFIG", "ICONFIG_CONF_OUTPUT_ENABLE",
                                                "ICONFIG_SLIC_OUTPUT_ENABLE", "ICONFIG_MV_PACK_FORMAT",
                                                "ICONFIG_OF_DIRECTION"};
        static const char *const frameNames[] = {
            "FCONFIG_AM_FILTER_ENABLE", "FCONFIG_HOLE_FILL_ENABLE", "FCONFIG_HOLE_FILL_CONFIG",
            "FCONFIG_P1_CONFIG",        "FCONFIG_P2_CONFIG",        "FCONFIG_CENSUS_CONFIG",
            "FCONFIG_CONF_WEIGHT",      "FCONFIG_DS_THRESH",        "FCONFIG_FLATNESS_THRESH",
            "FCONFIG_FLATNESS_OVERRIDE", "FCONFIG_MV_VAR_THRESH",   "FCONFIG_MV_CAND_PRUN",
            "FCONFIG_DS4_MAX_OVERWRITE"};
        // Entries match names by position, so initEntries[i] below carries the value for
        // initNames[i], and the count has to equal the length of both arrays.
        init = {9, initEntries};
        if (evaOFQueryConfigIndices(initNames, &init) != EVA_SUCCESS) {
            return false;
        }
        initEntries[0].uValue.u32 = 30;
        initEntries[1].uValue.u32 = 30;
        initEntries[2].uValue.ptr = &info;
        initEntries[3].uValue.ptr = &info;
        initEntries[4].uValue.ptr = am;
        initEntries[5].uValue.b = 1;
        initEntries[6].uValue.b = 1;
        initEntries[7].uValue.ptr = &pack;
        initEntries[8].uValue.ptr = &dir;
        frame = {13, frameEntries};
        if (evaOFQueryConfigIndices(frameNames, &frame) != EVA_SUCCESS) {
            return false;
        }
        frameEntries[0].uValue.b = 0;
        frameEntries[1].uValue.b = 0;
        frameEntries[2].uValue.ptr = holeFill;
        frameEntries[3].uValue.ptr = p1;
        frameEntries[4].uValue.ptr = p2;
        frameEntries[5].uValue.ptr = census;
        frameEntries[6].uValue.ptr = confWeight;
        frameEntries[7].uValue.u8 = 1;
        frameEntries[8].uValue.u8 = 4;
        frameEntries[9].uValue.u8 = 0;
        frameEntries[10].uValue.u8 = 1;
        frameEntries[11].uValue.ptr = &prune;
        frameEntries[12].uValue.b = 0;
        return true;
    }

    // The engine, its six buffers and (with start) the started session.
    bool Open(bool start = true)
    {
        // req supplies the output sizes used below, so the engine has to exist before those
        // buffers can be allocated.
        of = evaInitOF(session, &init, &req, nullptr, nullptr);
        if (of == nullptr) {
            return false;
        }
        ref.sImageInfo = info;
        cur.sImageInfo = info;
        // The chain stops at the first failed allocation with ok still false.
        if (evaMemAlloc(session, info.nTotalSize, 0, &ref.pBuffer) != EVA_SUCCESS ||
            evaMemAlloc(session, info.nTotalSize, 0, &cur.pBuffer) != EVA_SUCCESS ||
            evaMemAlloc(session, req.nSizes[0], 0, &out.pFwdMvMap) != EVA_SUCCESS ||
            evaMemAlloc(session, req.nSizes[1], 0, &out.pFwdSlicMap) != EVA_SUCCESS ||
            evaMemAlloc(session, req.nSizes[2], 0, &out.pFwdConfMap) != EVA_SUCCESS ||
            evaMemAlloc(session, req.nSizes[3], 0, &out.pBwdMvMap) != EVA_SUCCESS) {
            return false;
        }
        ok = !start || evaStartSession(session) == EVA_SUCCESS;
        started = start && ok;
        return ok;
    }

    ~Engine()
    {
        // Teardown runs opposite to setup. Each step has its own check because Configure() or
        // Open() may have returned early.
        if (started) {
            evaStopSession(session);
        }
        if (of != nullptr) {
            evaDeInitOF(of);
        }
        if (session != nullptr) {
            evaDeleteSession(session);  // releases the buffers with it
        }
    }

    void Load(const Pair &p)
    {
        // Rows are copied one at a time because the image stride may exceed w, while the pair's
        // rows lie exactly w apart. With w = 320 and a stride of 384, row 2 goes from offset 640
        // to offset 768. The pair must have this engine's width and at least its height.
        const uint32_t stride = info.nWidthStride[0];
        for (int y = 0; y < h; ++y) {
            std::memcpy(static_cast<uint8_t *>(ref.pBuffer->pAddress) + y * stride, &p.ref.px[y * w], w);
            std::memcpy(static_cast<uint8_t *>(cur.pBuffer->pAddress) + y * stride, &p.cur.px[y * w], w);
        }
    }

    bool Run() { return evaOF_Sync(of, &ref, &cur, 0, &out, &frame) == EVA_SUCCESS; }
    const int16_t *Flow() const { return static_cast<const int16_t *>(out.pFwdMvMap->pAddress); }
    const uint8_t *Conf() const { return static_cast<const uint8_t *>(out.pFwdConfMap->pAddress); }
};

} // namespace of_pairs
