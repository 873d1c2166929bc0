#pragma once

// Test doubles for the algorithm frame: stages that record every call and
// fail on demand, a configuration reader with scripted settings, and drawing
// and dump functions that record their arguments.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "algo/MetaData.h"
#include "algo/ModBase.h"
#include "algo/StageFactory.h"
#include "config/ModConfig.h"
#include "qomod/QoMod.h"

namespace fake {

struct Rect {
    int stride, height, x, y, w, h, r, g, b;
};

struct Save {
    std::string dir;
    const void *data;
    uint32_t height, width;
    uint64_t size;
};

struct Control {
    std::vector<std::string> calls;           // "ModOf.Init", in call order
    std::map<std::string, KRetCode> results;  // "ModOf.Init" -> code to return
    bool cannotCreate[3] = {false, false, false};
    // Run inside the ModProcess double's Process, for filling the result.
    std::function<void(QOCF::MetaData *)> onProcess;

    QOCF::ModConfig config;
    KRetCode configResult = RC_OK;
    std::vector<std::string> configPaths;

    std::vector<Rect> rects;
    std::vector<Save> saves;

    int liveStages = 0;

    void Clear() { *this = Control(); }
    // Calls of the given operation only, e.g. Calls(".ResetState").
    std::vector<std::string> Calls(const std::string &op) const
    {
        std::vector<std::string> out;
        for (const auto &c : calls) {
            if (c.size() > op.size() && c.compare(c.size() - op.size(), op.size(), op) == 0) {
                out.push_back(c);
            }
        }
        return out;
    }
};

Control &Ctl();
// Guards Ctl() for stages used from several threads at once.
std::mutex &CtlMutex();

class FakeStage : public QOCF::ModBase {
public:
    FakeStage(QOCF::MetaData *metaData, std::string name) : ModBase(metaData), mName(std::move(name))
    {
        std::lock_guard<std::mutex> lock(CtlMutex());
        ++Ctl().liveStages;
    }
    ~FakeStage() override
    {
        std::lock_guard<std::mutex> lock(CtlMutex());
        --Ctl().liveStages;
    }

    KRetCode Init() override { return Call("Init"); }
    KRetCode Process() override
    {
        KRetCode ret = Call("Process");
        std::function<void(QOCF::MetaData *)> hook;
        {
            std::lock_guard<std::mutex> lock(CtlMutex());
            hook = Ctl().onProcess;
        }
        if (ret == RC_OK && mName == "ModProcess" && hook) {
            hook(mMetaData);
        }
        return ret;
    }
    KRetCode Reset() override { return Call("Reset"); }
    KRetCode ResetState() override { return Call("ResetState"); }
    KRetCode DeInit() override { return Call("DeInit"); }

    QOCF::MetaData *GetMetaData() const { return mMetaData; }

private:
    KRetCode Call(const char *op)
    {
        std::string key = mName + "." + op;
        std::lock_guard<std::mutex> lock(CtlMutex());
        Ctl().calls.push_back(key);
        auto it = Ctl().results.find(key);
        return it == Ctl().results.end() ? RC_OK : it->second;
    }

    std::string mName;
};

QOCF::StageFactory Factory();

// A distinct value in every setting, to show that each one is copied.
QOCF::ModConfig DistinctConfig();

} // namespace fake
