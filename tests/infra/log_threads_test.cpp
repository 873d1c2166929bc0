#include <gtest/gtest.h>

#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "infra/infra_test_support.h"
#include "infra/log/Log.h"

#undef LOG_TAG
#define LOG_TAG "Worker"

namespace {

// Messages from several threads come out as whole lines, each exactly once.
TEST(LoggerThreads, LinesOfConcurrentThreadsNeverInterleave)
{
    qomod_test::LogCapture log;
    constexpr int kThreads = 4;
    constexpr int kLines = 300;
    // Long enough that a line takes more than one small write if it were split.
    const std::string payload(700, 'p');
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t, &payload] {
            for (int i = 0; i < kLines; ++i) {
                QLOGE("thread %d line %d %s", t, i, payload.c_str());
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    const std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), static_cast<size_t>(kThreads * kLines));
    const std::regex form("^E/Vex\\.QoMod\\.Worker\\(" + std::to_string(getpid()) +
                          "\\): \\[operator\\(\\)   , +\\d+\\] thread (\\d) line (\\d+) p{700}$");
    std::set<std::string> seen;
    for (const std::string &line : lines) {
        std::smatch m;
        ASSERT_TRUE(std::regex_match(line, m, form)) << line.substr(0, 120);
        EXPECT_TRUE(seen.insert(m[1].str() + ":" + m[2].str()).second);
    }
}

} // namespace
