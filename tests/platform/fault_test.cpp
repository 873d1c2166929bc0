/*
 * Drives the fault-injection switch by hand and checks which calls it makes fail. A specification
 * of name:N entries makes the N-th qomod_fault_hit of that name return nonzero. The switch is
 * state shared by the whole process, so the tests that configure it leave it with an empty or
 * unset specification. One test instead checks two hits made during static initialisation, before
 * any test body runs.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "qomod_platform/fault.h"

namespace {

// Which of the first `calls` occurrences of `name` fail under `faults`.
std::vector<int> Failing(const char *faults, const char *name, int calls)
{
    // Configuring restarts the counts, so i below is the occurrence number even when the previous
    // case used the same name.
    qomod_fault_configure(faults);
    std::vector<int> failing;
    for (int i = 1; i <= calls; ++i) {
        if (qomod_fault_hit(name) != 0) {
            failing.push_back(i);
        }
    }
    return failing;
}

TEST(FaultSwitch, Syntax)
{
    struct Case {
        const char *faults;
        const char *name;
        std::vector<int> expected;
    };
    const Case cases[] = {
        {"evaMemAlloc:3", "evaMemAlloc", {3}},
        {"evaMemAlloc:3", "evaMemFree", {}},
        {"evaMemAlloc", "evaMemAlloc", {1}},
        {"evaMemAlloc:1,evaMemAlloc:4", "evaMemAlloc", {1, 4}},
        {"a:2, evaMemAlloc:2 ,b:1", "evaMemAlloc", {2}},
        // Names holding "::" keep them; only a final ":<digits>" counts.
        {"Nyx::Submit:2", "Nyx::Submit", {2}},
        {"Nyx::GetFuncByName", "Nyx::GetFuncByName", {1}},
        {"malloc.preFrame:1", "malloc.preFrame", {1}},
        {"evaMemAlloc:0", "evaMemAlloc", {}},
        {"", "evaMemAlloc", {}},
        {",,", "evaMemAlloc", {}},
    };
    // Six calls go past the largest occurrence used, 4, so a fault that fired again later would
    // show up as extra indices.
    for (const Case &c : cases) {
        EXPECT_EQ(Failing(c.faults, c.name, 6), c.expected) << c.faults << " / " << c.name;
    }
    qomod_fault_configure("");
}

TEST(FaultSwitch, ConfigureClearsCountsAndNullRereadsTheEnvironment)
{
    qomod_fault_configure("x:2");
    EXPECT_EQ(qomod_fault_hit("x"), 0);
    qomod_fault_configure("x:2");  // counts start again
    EXPECT_EQ(qomod_fault_hit("x"), 0);
    EXPECT_EQ(qomod_fault_hit("x"), 1);

    setenv("QOMOD_FAULT", "fromEnv:1", 1);
    qomod_fault_configure(nullptr);
    EXPECT_EQ(qomod_fault_hit("fromEnv"), 1);
    // Removing the variable is not enough by itself: the null configure below re-reads it and
    // drops the fromEnv entry.
    unsetenv("QOMOD_FAULT");
    qomod_fault_configure(nullptr);
    EXPECT_EQ(qomod_fault_hit("fromEnv"), 0);
}

TEST(FaultSwitch, CountingEnumeratesTheCallsReached)
{
    qomod_fault_configure("");
    // An empty specification leaves the switch inactive, so counting has to be turned on
    // separately.
    qomod_fault_set_counting(1);
    for (int i = 0; i < 3; ++i) {
        qomod_fault_hit("rpcmem_alloc");
    }
    qomod_fault_hit("rpcmem_free");
    EXPECT_EQ(qomod_fault_count("rpcmem_alloc"), 3);
    EXPECT_EQ(qomod_fault_count("rpcmem_free"), 1);
    EXPECT_EQ(qomod_fault_count("never"), 0);
    std::map<std::string, int> seen;
    qomod_fault_enumerate(
        [](const char *name, int count, void *ctx) { (*static_cast<std::map<std::string, int> *>(ctx))[name] = count; },
        &seen);
    EXPECT_EQ(seen, (std::map<std::string, int>{{"rpcmem_alloc", 3}, {"rpcmem_free", 1}}));
    qomod_fault_set_counting(0);
    qomod_fault_configure("");
    qomod_fault_hit("rpcmem_alloc");
    EXPECT_EQ(qomod_fault_count("rpcmem_alloc"), 0);  // nothing counted when inactive
}

// ctest starts this binary with QOMOD_FAULT=startupProbe:2: the switch is
// read from the environment by the first fault point, with no configure call.
const int kStartupHits[2] = {qomod_fault_hit("startupProbe"), qomod_fault_hit("startupProbe")};

TEST(FaultSwitch, ReadFromTheEnvironmentAtFirstUse)
{
    // Braced initialisers run left to right, so element 0 is the first occurrence and element 1
    // the second.
    EXPECT_EQ(kStartupHits[0], 0);
    EXPECT_EQ(kStartupHits[1], 1);
}

// The N-th occurrence is counted across threads: exactly one call fails.
TEST(FaultSwitch, ExactlyOneOccurrenceFailsUnderConcurrentCalls)
{
    // Four threads make 400 calls in all, so occurrence 50 is reached however they interleave.
    qomod_fault_configure("shared:50");
    std::vector<int> failures(4, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &failures] {
            for (int i = 0; i < 100; ++i) {
                // Each thread writes its own element, and the sums are read after the joins.
                failures[t] += qomod_fault_hit("shared");
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    EXPECT_EQ(failures[0] + failures[1] + failures[2] + failures[3], 1);
    EXPECT_EQ(qomod_fault_count("shared"), 400);
    qomod_fault_configure("");
}

} // namespace
