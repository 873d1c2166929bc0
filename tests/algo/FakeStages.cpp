#include "algo/FakeStages.h"

#include "config/XmlConfig.h"
#include "infra/dump/DumpUtils.h"

namespace fake {

Control &Ctl()
{
    static Control control;
    return control;
}

std::mutex &CtlMutex()
{
    static std::mutex mutex;
    return mutex;
}

QOCF::StageFactory Factory()
{
    auto creator = [](int index, const char *name) {
        return [index, name](QOCF::MetaData *md) -> std::shared_ptr<QOCF::ModBase> {
            {
                std::lock_guard<std::mutex> lock(CtlMutex());
                // The lock must be released before make_shared below, because the FakeStage
                // constructor takes the same non-recursive mutex.
                if (Ctl().cannotCreate[index]) {
                    return nullptr;
                }
            }
            return std::make_shared<FakeStage>(md, name);
        };
    };
    QOCF::StageFactory f;
    f.createRegis = creator(0, "ModRegis");
    f.createOf = creator(1, "ModOf");
    f.createProcess = creator(2, "ModProcess");
    return f;
}

QOCF::ModConfig DistinctConfig()
{
    QOCF::ModConfig c;
    int32_t v = 101;
    // Values follow list order, so byPassRegis gets 101, enableSaveDrawDump 106, minBoxBorder 117
    // and madThreshold 119. Tests expect these numbers in log text, so reordering the list breaks
    // them.
    for (int32_t *field : {&c.byPassRegis, &c.byPassOf, &c.byPassProcess, &c.enableDumpDrawOrb,
                           &c.enableDumpDrawBox, &c.enableSaveDrawDump, &c.enableSaveWarpDump, &c.enableSaveDiff,
                           &c.enableSaveDiffMask, &c.enableSaveDiffMorpho, &c.enableSaveOfPgm, &c.enableSaveOfGray,
                           &c.enableSaveOfMask, &c.enableSaveOfInput, &c.ofHeight, &c.ofWidth, &c.minBoxBorder,
                           &c.minDiffPointInBox, &c.madThreshold}) {
        *field = v++;
    }
    c.dspLibSkel = "/skel/dir;/other";
    return c;
}

} // namespace fake

// The configuration reader, drawing and dump functions as the frame sees them.
namespace QOCF {

KRetCode GetXMLConfig(const std::string &path, ModConfig &config)
{
    std::lock_guard<std::mutex> lock(fake::CtlMutex());
    fake::Ctl().configPaths.push_back(path);
    // On a scripted failure the caller's config stays as it was, though the path is still
    // recorded.
    if (fake::Ctl().configResult == RC_OK) {
        config = fake::Ctl().config;
    }
    return fake::Ctl().configResult;
}

} // namespace QOCF

namespace Vex {

std::string DumpDir(const char *subdir)
{
    std::string root = "/dump-root";
    return (subdir == nullptr || *subdir == '\0') ? root : root + "/" + subdir;
}

int SaveBuffToFile(const char *dir, const void *data, uint32_t height, uint32_t width, uint64_t size)
{
    fake::Ctl().saves.push_back({dir, data, height, width, size});
    return 0;
}

void DrawRectangle(uint8_t *, int stride, int height, int x, int y, int w, int h, int R, int G, int B)
{
    fake::Ctl().rects.push_back({stride, height, x, y, w, h, R, G, B});
}

} // namespace Vex
