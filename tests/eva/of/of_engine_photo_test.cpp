// Host optical-flow engine on the test photographs moved by known flow.

#include <gtest/gtest.h>

#include <string>

#include "eva/of_engine.h"
#include "eva/of_pairs.h"
#include "orb/OrbTestImages.h"

namespace {

using of_pairs::Engine;
using of_pairs::Gray;
using of_pairs::Pair;

// Photographs smaller than this on either side are skipped, and larger ones are fitted to it.
constexpr int kW = 320;
constexpr int kH = 240;

// Real photographs, when the test data has them.
TEST(OfEnginePhotos, MeanEndPointErrorOnRealScenes)
{
    Engine e;
    ASSERT_TRUE(e.ok);
    double epe = 0;
    int n = 0;
    for (const std::string &name : orbtest::PhotoNames()) {
        orbtest::Gray photo;
        if (!orbtest::LoadGray(orbtest::TestDataPath(name), photo) || photo.w < kW || photo.h < kH) {
            continue;
        }
        Gray g;
        g.w = photo.w;
        g.h = photo.h;
        g.px = photo.px;
        // The seed uses n, which counts accepted photographs only, so a skipped one leaves no gap:
        // the first three used get 77, 78 and 79.
        Pair p = of_pairs::Make(of_pairs::Fit(g, kW, kH), 77 + n, of_pairs::PairSpec());
        e.Load(p);
        ASSERT_TRUE(e.Run());
        epe += of_pairs::EpeQ4(p, e.Flow(), kW);
        ++n;
    }
    // Without a usable photograph the mean below would divide by zero, so the test skips here.
    if (n == 0) {
        GTEST_SKIP() << "no photographs in the test data (scripts/fetch-testdata.sh)";
    }
    EXPECT_LT(epe / n, 0.8);
}

} // namespace
