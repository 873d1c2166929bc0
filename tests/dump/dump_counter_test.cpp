// The dump counters are process-wide; this binary starts with all of them at 0.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "config/TestSupport.h"
#include "infra/dump/DumpUtils.h"

namespace {

bool Exists(const std::string &p)
{
    struct stat st {};
    return stat(p.c_str(), &st) == 0;
}

TEST(DumpCounters, NumberingAcrossDirectoriesAndThreads)
{
    qomod_test::TempDir root;
    qomod_test::ScopedEnv env("QOMOD_DUMP_ROOT", root.path());
    const std::string diff = Vex::DumpDir("diff"), warp = Vex::DumpDir("warp");
    mkdir(diff.c_str(), 0755);
    mkdir(warp.c_str(), 0755);
    const uint8_t px[4] = {1, 2, 3, 4};
    const float fl[1] = {1.0f};

    // Raw dumps number from 0, shared by every directory.
    ASSERT_EQ(Vex::SaveBuffToFile(diff.c_str(), px, 240, 320, 4), 0);
    EXPECT_TRUE(Exists(diff + "/00_h240_w320_0.yuv"));
    ASSERT_EQ(Vex::SaveBuffToFile(warp.c_str(), px, 2, 2, 4), 0);
    EXPECT_TRUE(Exists(warp + "/00_h2_w2_1.yuv"));
    // A missing directory still uses up a number once the name was formed.
    EXPECT_EQ(Vex::SaveBuffToFile(Vex::DumpDir("missing").c_str(), px, 2, 2, 4), -1);
    // A name that cannot be formed does not.
    EXPECT_EQ(Vex::SaveBuffToFile(std::string(250, 'x').c_str(), px, 2, 2, 4), -1);
    ASSERT_EQ(Vex::SaveBuffToFile(diff.c_str(), px, 2, 2, 4), 0);
    EXPECT_TRUE(Exists(diff + "/00_h2_w2_3.yuv"));

    // The other writers number from 1, each with its own counter.
    ASSERT_EQ(Vex::SaveBuffToFilePatch(diff.c_str(), px, 4), 0);
    EXPECT_TRUE(Exists(diff + "/00_1.patch"));
    ASSERT_EQ(Vex::SaveBuffToFileFloatPatch(diff.c_str(), fl, 1), 0);
    EXPECT_TRUE(Exists(diff + "/00_1.floatPatch"));
    EXPECT_EQ(Vex::SaveBuffToFileFloat(Vex::DumpDir("missing").c_str(), fl, 1), -1);
    ASSERT_EQ(Vex::SaveBuffToFileFloat(diff.c_str(), fl, 1), 0);
    EXPECT_TRUE(Exists(diff + "/00_2.reid"));
    ASSERT_EQ(Vex::SaveBuffToFilePatch(warp.c_str(), px, 4), 0);
    EXPECT_TRUE(Exists(warp + "/00_2.patch"));

    // Two threads dumping at once never share a number.
    constexpr int kPerThread = 200;
    auto worker = [&](const std::string &dir) {
        for (int i = 0; i < kPerThread; ++i) {
            EXPECT_EQ(Vex::SaveBuffToFile(dir.c_str(), px, 1, 1, 1), 0);
            EXPECT_EQ(Vex::SaveBuffToFilePatch(dir.c_str(), px, 1), 0);
        }
    };
    const std::string a = Vex::DumpDir("a"), b = Vex::DumpDir("b");
    mkdir(a.c_str(), 0755);
    mkdir(b.c_str(), 0755);
    std::thread t1(worker, a), t2(worker, b);
    t1.join();
    t2.join();
    std::set<std::string> yuv, patch;
    for (const std::string &dir : {a, b}) {
        for (const auto &e : std::filesystem::directory_iterator(dir)) {
            const std::string n = e.path().filename().string();
            (n.find(".yuv") != std::string::npos ? yuv : patch).insert(n);
        }
    }
    EXPECT_EQ(yuv.size(), 2u * kPerThread);
    EXPECT_EQ(patch.size(), 2u * kPerThread);
    for (int n = 4; n < 4 + 2 * kPerThread; ++n) {
        EXPECT_EQ(yuv.count("00_h1_w1_" + std::to_string(n) + ".yuv"), 1u) << n;
    }
    for (int n = 3; n < 3 + 2 * kPerThread; ++n) {
        EXPECT_EQ(patch.count("00_" + std::to_string(n) + ".patch"), 1u) << n;
    }
}

} // namespace
