/*
 * Runs 1200 allocations from four threads against the heap, camera-pool and FastRPC allocators and
 * checks that no counter update is lost. Each of these tests prepares its backend, hands the
 * allocator to the shared `Hammer`, and compares the counters with totals the workers kept on
 * their own. `Hammer` returns every block before the comparison, so the live count must be back at
 * zero while the running totals keep their sums. The last test puts registration under the same
 * pressure.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "fake_pool.h"
#include "infra/memory/MMAllocators.h"
#include "rpcmem_probe.h"

namespace {

// Several threads allocate and free at once; the counters end exact.
void Hammer(Vex::IMMAllocator &allocator, uint64_t &expectedBytes, int &expectedLive)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    std::vector<std::vector<void *>> kept(kThreads);
    std::vector<uint64_t> bytes(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                // Sizes stay within 16 to 527; thread 1 in round 1 asks for 16 + (131 + 17) % 512
                // = 164 bytes.
                const uint32_t size = 16 + static_cast<uint32_t>((t * 131 + i * 17) % 512);
                void *p = allocator.Allocate(size, "worker", nullptr);
                ASSERT_NE(p, nullptr);
                // Each worker touches only slot t of `bytes` and `kept`, both sized before the
                // threads start, so no lock is needed.
                bytes[t] += size;
                if (i % 2 == 0) {
                    allocator.DeAllocate(p, "worker", nullptr);
                } else {
                    kept[t].push_back(p);
                }
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    expectedBytes = 0;
    expectedLive = 0;
    for (int t = 0; t < kThreads; ++t) {
        expectedBytes += bytes[t];
        expectedLive += static_cast<int>(kept[t].size());
    }
    // Half of the 1200 blocks, 600, are still held. An ASSERT inside a worker ends only that
    // worker; as round 299 keeps its block, an early end shows here as a shortfall.
    ASSERT_EQ(expectedLive, kThreads * kRounds / 2);
    for (auto &list : kept) {
        for (void *p : list) {
            allocator.DeAllocate(p, "worker", nullptr);
        }
    }
}

TEST(AllocatorCounters, HeapUnderConcurrentAllocation)
{
    Vex::HeapMMAllocator heap;
    uint64_t bytes = 0;
    int live = 0;
    Hammer(heap, bytes, live);
    EXPECT_EQ(heap.Counters().bufCnt.load(), 0);
    EXPECT_EQ(heap.Counters().bufIdx.load(), 1200);
    EXPECT_EQ(heap.Counters().totalSize.load(), bytes);
}

TEST(AllocatorCounters, CameraPoolUnderConcurrentAllocation)
{
    // The pool is shared by the whole process, so calls recorded earlier would add to the 2400
    // expected below.
    qomod_test::FakePool::Get().Reset();
    Vex::YuCameraMMPoolAllocator pool;
    const Vex::YuCameraAllocatorOps ops = qomod_test::FakePool::Get().Ops();
    ASSERT_TRUE(pool.RegisterAllocator(&ops));
    uint64_t bytes = 0;
    int live = 0;
    Hammer(pool, bytes, live);
    EXPECT_EQ(pool.Counters().bufCnt.load(), 0);
    EXPECT_EQ(pool.Counters().totalSize.load(), bytes);
    EXPECT_EQ(qomod_test::FakePool::Get().Calls().size(), 2400u);
}

TEST(AllocatorCounters, FastRpcUnderConcurrentAllocation)
{
    Vex::QcomRPCMMAllocator rpc;
    ASSERT_TRUE(rpc.RegisterAllocator(qomod_test::RpcmemLibPath().c_str()));
    uint64_t bytes = 0;
    int live = 0;
    Hammer(rpc, bytes, live);
    EXPECT_EQ(rpc.Counters().bufCnt.load(), 0);
    EXPECT_EQ(rpc.Counters().bufIdx.load(), 1200);
    EXPECT_EQ(rpc.Counters().totalSize.load(), bytes);
    EXPECT_EQ(qomod_test::RpcmemStats().liveBuffers, 0);
}

// Registration from several threads at once loads and initialises once.
TEST(AllocatorCounters, ConcurrentRegistrationInitialisesOnce)
{
    // The library's count may already have been raised by other tests, so only the difference is
    // checked.
    const int before = qomod_test::RpcmemStats().initCalls;
    Vex::QcomRPCMMAllocator rpc;
    std::atomic<int> ok{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            if (rpc.RegisterAllocator(qomod_test::RpcmemLibPath().c_str())) {
                ++ok;
            }
        });
    }
    for (std::thread &th : threads) {
        th.join();
    }
    EXPECT_EQ(ok.load(), 4);
    EXPECT_EQ(qomod_test::RpcmemStats().initCalls, before + 1);
}

} // namespace
