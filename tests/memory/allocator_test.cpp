/*
 * Checks the three allocators behind Vex::IMMAllocator (heap, camera pool and FastRPC shared
 * memory) and the front-end functions that call them. Pool tests register a table of FakePool
 * functions and then read back the calls it recorded; RPC tests load a probe library and read its
 * counters; log text and allocator counters cover the rest. FakePool, the probe's counters and the
 * process-wide allocator instances are shared between tests, so tests reset them or compare
 * against a value read earlier. Most tests build their own allocator. Two tests expect a
 * process-wide instance to start unregistered and then register it for good, so each can pass only
 * once per process.
 */
#include <gtest/gtest.h>

#include <sys/mman.h>
#include <unistd.h>

#include <cstring>
#include <functional>
#include <memory>
#include <string>

#include "fake_pool.h"
#include "infra/infra_test_support.h"
#include "infra/memory/IMMAllocator.h"
#include "infra/memory/MMAllocators.h"
#include "infra/memory/Memory.h"
#include "qomod_platform/fault.h"
#include "rpcmem_probe.h"

namespace {

using qomod_test::FakePool;
using qomod_test::LogCapture;

// ---- interface slots ------------------------------------------------------

// A caller built against the platform's interface calls by slot number:
// call slot k of an object's virtual table directly (Itanium C++ ABI: the
// object's first word points at slot 0, the complete destructor).
template <typename R, typename... A>
R CallSlot(Vex::IMMAllocator *object, int slot, A... args)
{
    // The first word of a polymorphic object is its vtable pointer, so the object is read as a
    // pointer to an array of function pointers.
    void **vtable = *reinterpret_cast<void ***>(object);
    // Under this ABI a member function takes its object as an ordinary first argument, so a plain
    // function pointer can call it. The parameter types come from the arguments at the call, not
    // from the interface, so callers must spell out the exact types, as in 64u or int32_t{9}.
    auto fn = reinterpret_cast<R (*)(Vex::IMMAllocator *, A...)>(vtable[slot]);
    return fn(object, args...);
}

// The destructor takes slots 0 and 1 (complete and deleting), so the first operation is in slot 2.
// Slots follow declaration order: adding or moving a virtual function in the interface shifts the
// later ones and breaks callers that were built earlier, even though everything still compiles.
TEST(IMMAllocator, OperationsSitInTheirSlots)
{
    FakePool::Get().Reset();
    Vex::YuCameraMMPoolAllocator pool;
    const Vex::YuCameraAllocatorOps ops = FakePool::Get().Ops();
    ASSERT_TRUE(CallSlot<bool>(&pool, 2, static_cast<const void *>(&ops)));
    char name[] = "slots";
    void *buf = CallSlot<void *>(&pool, 3, 64u, static_cast<const char *>(name), static_cast<void *>(nullptr));
    ASSERT_NE(buf, nullptr);
    EXPECT_EQ(CallSlot<void *>(&pool, 5, buf), &FakePool::Get().handle);
    EXPECT_EQ(CallSlot<void *>(&pool, 6, buf), &FakePool::kAddressTarget);
    // Slot 7 takes no device type and the pool uses 0 for it; slot 8 takes one, so 9 gives
    // kIovaBase + 9.
    EXPECT_EQ(CallSlot<uint64_t>(&pool, 7, buf), FakePool::kIovaBase + 0);
    EXPECT_EQ(CallSlot<uint64_t>(&pool, 8, buf, int32_t{9}), FakePool::kIovaBase + 9);
    EXPECT_EQ(CallSlot<uint64_t>(&pool, 9, buf), FakePool::kSize);
    EXPECT_EQ(CallSlot<int32_t>(&pool, 10, buf), FakePool::kFd);
    EXPECT_TRUE(CallSlot<bool>(&pool, 11, buf));
    EXPECT_TRUE(CallSlot<bool>(&pool, 12, buf));
    EXPECT_EQ(CallSlot<uint64_t>(&pool, 13, buf), FakePool::kPoolSize);
    EXPECT_EQ(CallSlot<int32_t>(&pool, 14, buf), FakePool::kBufId);
    EXPECT_TRUE(CallSlot<bool>(&pool, 15, buf, int32_t{64}, int32_t{3}));
    EXPECT_FALSE(CallSlot<bool>(&pool, 16, static_cast<void *>(nullptr), int32_t{64}, int32_t{3}));
    // Slot 4 returns nothing, so the live-buffer count is what shows that the call arrived:
    // Allocate raised it to 1 and this brings it back to 0.
    CallSlot<void>(&pool, 4, buf, static_cast<const char *>(name), static_cast<void *>(nullptr));
    EXPECT_EQ(pool.Counters().bufCnt.load(), 0);
}

TEST(GetMMAllocator, TypeSelectsTheProcessWideInstance)
{
    EXPECT_EQ(Vex::GetMMAllocator(1), &Vex::YuCameraMMPoolAllocator::Instance());
    EXPECT_EQ(Vex::GetMMAllocator(2), &Vex::QcomRPCMMAllocator::Instance());
    // Only 1 and 2 pick a special allocator. Other values, negative ones included, fall back to
    // the heap, so a wrong type still yields a usable allocator and not null.
    for (int32_t other : {0, 3, -1, 100}) {
        EXPECT_EQ(Vex::GetMMAllocator(other), &Vex::HeapMMAllocator::Instance()) << other;
    }
    EXPECT_EQ(Vex::GetMMAllocator(1), Vex::GetMMAllocator(1));
}

// ---- heap -------------------------------------------------------------------

TEST(HeapMMAllocator, QueriesTellOnlyARealAddressFromNull)
{
    LogCapture log;
    Vex::HeapMMAllocator heap;
    // The heap depends on nothing outside itself, so registering null succeeds here, while the
    // pool and RPC allocators refuse it.
    EXPECT_TRUE(heap.RegisterAllocator(nullptr));
    void *a = heap.Allocate(32, "a", nullptr);
    void *b = heap.Allocate(16, "b", nullptr);
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);

    struct Case {
        // Results are widened to int64_t so that pointers, flags, sizes and descriptors fit one
        // table. A pointer result is either cast or reduced to a comparison: GetAddress is
        // compared with its own argument, which is why its row expects 1 for null as well.
        const char *what;
        std::function<int64_t(void *)> query;
        int64_t forAddress;
        int64_t forNull;
        const char *nullMessage;
    };
    // Two rows are easy to misread. GetSharedFD gives -1 for a real address but 0 for null.
    // GetBufId gives 2 for the buffer allocated first, because two buffers exist by then; it is
    // not that buffer's own position.
    const Case cases[] = {
        {"GetIbuf", [&](void *p) { return static_cast<int64_t>(reinterpret_cast<intptr_t>(heap.GetIbuf(p))); }, 0, 0,
         "<HeapMMAllocator> addr = (nil)"},
        {"GetAddress", [&](void *p) { return static_cast<int64_t>(heap.GetAddress(p) == p); }, 1, 1,
         "<HeapMMAllocator> addr = (nil)"},
        {"GetDevIOVA", [&](void *p) { return static_cast<int64_t>(heap.GetDevIOVA(p)); }, 0, 0,
         "<HeapMMAllocator> addr = (nil), devType = 0"},
        {"GetDevIOVA type", [&](void *p) { return static_cast<int64_t>(heap.GetDevIOVA(p, 7)); }, 0, 0,
         "<HeapMMAllocator> addr = (nil), devType = 7"},
        {"GetSize", [&](void *p) { return static_cast<int64_t>(heap.GetSize(p)); }, 0, 0,
         "<HeapMMAllocator> addr = (nil)"},
        {"GetSharedFD", [&](void *p) { return static_cast<int64_t>(heap.GetSharedFD(p)); }, -1, 0,
         "<HeapMMAllocator> addr = (nil)"},
        {"InvalidCache", [&](void *p) { return static_cast<int64_t>(heap.InvalidCache(p)); }, 1, 0,
         "<HeapMMAllocator> addr = (nil)"},
        {"FlushCache", [&](void *p) { return static_cast<int64_t>(heap.FlushCache(p)); }, 1, 0,
         "<HeapMMAllocator> addr = (nil)"},
        {"GetPoolSize", [&](void *p) { return static_cast<int64_t>(heap.GetPoolSize(p)); }, 0, 0,
         "<HeapMMAllocator> addr = (nil)"},
        {"GetBufId", [&](void *p) { return static_cast<int64_t>(heap.GetBufId(p)); }, 2, 0,
         "<HeapMMAllocator> addr = (nil)"},
        {"RegisterBufFd", [&](void *p) { return static_cast<int64_t>(heap.RegisterBufFd(p, 8, 5)); }, 1, 0,
         "<HeapMMAllocator> addr = (nil), size = 8, fd = 5"},
        {"UnRegisterBufFd", [&](void *p) { return static_cast<int64_t>(heap.UnRegisterBufFd(p, 8, 5)); }, 1, 0,
         "<HeapMMAllocator> addr = (nil), size = 8, fd = 5"},
    };
    for (const Case &c : cases) {
        // Clearing first ties the captured text to this row. A real address must log nothing, so
        // the text is checked for emptiness before the null query adds its error.
        log.Clear();
        EXPECT_EQ(c.query(a), c.forAddress) << c.what;
        EXPECT_EQ(log.Text(), "") << c.what;
        EXPECT_EQ(c.query(nullptr), c.forNull) << c.what;
        EXPECT_TRUE(log.Contains(std::string("E/Vex.QoMod.MMAllocator(")) && log.Contains(c.nullMessage))
            << c.what << ": " << log.Text();
    }
    heap.DeAllocate(a, "a", nullptr);
    heap.DeAllocate(b, "b", nullptr);
}

TEST(HeapMMAllocator, CountersAndFailures)
{
    LogCapture log;
    Vex::HeapMMAllocator heap;
    // A zero size is refused before any counter moves, so the index stays at 0.
    EXPECT_EQ(heap.Allocate(0, "zero", nullptr), nullptr);
    EXPECT_EQ(heap.Counters().bufIdx.load(), 0);
    void *a = heap.Allocate(100, "a", nullptr);
    void *b = heap.Allocate(28, "b", nullptr);
    ASSERT_NE(a, nullptr);
    std::memset(a, 0x5a, 100);  // the whole size is usable (ASan checks)
    heap.DeAllocate(a, "a", nullptr);
    heap.DeAllocate(nullptr, "none", nullptr);
    // The three counters move differently. Two allocations give a live count of 2, and freeing one
    // leaves 1, with the null free not counted. The index stays at 2 because it counts successful
    // allocations, and the total stays at 100 + 28 = 128.
    EXPECT_EQ(heap.Counters().bufCnt.load(), 1);
    EXPECT_EQ(heap.Counters().bufIdx.load(), 2);
    EXPECT_EQ(heap.Counters().totalSize.load(), 128u);
    qomod_fault_configure("malloc.HeapMMAllocator:1");
    // An allocation that fails must leave the index at 2: the counters are updated only once
    // memory has been obtained.
    EXPECT_EQ(heap.Allocate(8, "faulted", nullptr), nullptr);
    qomod_fault_configure("");
    EXPECT_TRUE(log.Contains("<HeapMMAllocator> allocate buffer Failed"));
    EXPECT_EQ(heap.Counters().bufIdx.load(), 2);
    heap.DeAllocate(b, "b", nullptr);
    EXPECT_EQ(heap.Counters().bufCnt.load(), 0);
    EXPECT_EQ(heap.Counters().totalSize.load(), 128u);  // never decreased
}

// ---- camera pool ------------------------------------------------------------

TEST(YuCameraMMPoolAllocator, RegistrationRecordNeedsItsThreeUsedEntries)
{
    // Each row changes at most one entry of a complete record, so a refusal can be traced to that
    // entry.
    struct Case {
        const char *what;
        std::function<void(Vex::YuCameraAllocatorOps &)> edit;
        bool accepted;
    };
    const Case cases[] = {
        {"complete", [](Vex::YuCameraAllocatorOps &) {}, true},
        {"second entry null", [](Vex::YuCameraAllocatorOps &o) { o.unused = nullptr; }, true},
        {"allocate null", [](Vex::YuCameraAllocatorOps &o) { o.allocate = nullptr; }, false},
        {"deallocate null", [](Vex::YuCameraAllocatorOps &o) { o.deallocate = nullptr; }, false},
        {"getIbuf null", [](Vex::YuCameraAllocatorOps &o) { o.getIbuf = nullptr; }, false},
    };
    FakePool::Get().Reset();
    for (const Case &c : cases) {
        LogCapture log;
        Vex::YuCameraMMPoolAllocator pool;
        Vex::YuCameraAllocatorOps ops = FakePool::Get().Ops();
        // Set before the row's edit runs; otherwise the row that clears this entry would have its
        // null overwritten.
        ops.unused = reinterpret_cast<void *>(&ops);  // any non-null value
        c.edit(ops);
        EXPECT_EQ(pool.RegisterAllocator(&ops), c.accepted) << c.what;
        EXPECT_EQ(pool.IsRegistered(), c.accepted) << c.what;
        // The message prints the rejected record's address, hence the 0x prefix here and "(nil)"
        // for the null record below.
        EXPECT_EQ(log.Contains("<YuCameraMMPoolAllocator> InValid Allocator: 0x"), !c.accepted) << c.what;
        // A refused record must leave the allocator unusable. Allocate then returns null, and
        // passing that null on to DeAllocate has to be harmless.
        void *buf = pool.Allocate(16, "buf", nullptr);
        EXPECT_EQ(buf != nullptr, c.accepted) << c.what;
        pool.DeAllocate(buf, "buf", nullptr);
    }
    Vex::YuCameraMMPoolAllocator pool;
    LogCapture log;
    EXPECT_FALSE(pool.RegisterAllocator(nullptr));
    EXPECT_TRUE(log.Contains("<YuCameraMMPoolAllocator> InValid Allocator: (nil)"));
}

TEST(YuCameraMMPoolAllocator, UnregisteredAllocatorWarnsAndRefuses)
{
    LogCapture log;
    Vex::YuCameraMMPoolAllocator pool;
    // Only the address of this variable is used. With no functions registered there is nothing to
    // pass it to, so each call must stop at its warning.
    int dummy = 0;
    EXPECT_EQ(pool.Allocate(16, "x", nullptr), nullptr);
    pool.DeAllocate(&dummy, "x", nullptr);
    EXPECT_EQ(pool.GetIbuf(&dummy), nullptr);
    EXPECT_EQ(pool.GetSize(&dummy), 0u);
    const std::string text = log.Text();
    size_t count = 0;
    // The condition stores each match in pos, and ++pos steps past it so the next search cannot
    // find the same line again.
    for (size_t pos = 0; (pos = text.find("W/Vex.QoMod.MMAllocator(", pos)) != std::string::npos; ++pos) {
        ++count;
    }
    // Allocate, DeAllocate and GetIbuf warn; GetSize adds "invalid ibuf" to its GetIbuf warning.
    EXPECT_EQ(count, 5u) << text;
    EXPECT_TRUE(log.Contains("<YuCameraMMPoolAllocator> allocator is invalid!"));
    EXPECT_TRUE(log.Contains("<YuCameraMMPoolAllocator> invalid ibuf"));
}

// Gives each test a new pool, with its counters at zero, registered with a freshly reset FakePool.
class PoolAllocatorTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        FakePool::Get().Reset();
        ops = FakePool::Get().Ops();
        // A fatal failure in SetUp makes GoogleTest skip the test body, so no test runs against an
        // unregistered pool.
        ASSERT_TRUE(pool.RegisterAllocator(&ops));
    }
    // Declared before the pool, and therefore destroyed after it, so the record outlives the
    // allocator it was registered with.
    Vex::YuCameraAllocatorOps ops{};
    Vex::YuCameraMMPoolAllocator pool;
};

TEST_F(PoolAllocatorTest, AllocationPassesSizeNameAndReserveThrough)
{
    LogCapture log;
    int reserve[2] = {1, 1};
    void *buf = pool.Allocate(48, "frame", reserve);
    ASSERT_NE(buf, nullptr);
    // Size 0 is logged and refused inside the allocator and never reaches the framework; the same
    // goes for the null free below. That is why four operations leave two recorded calls.
    EXPECT_EQ(pool.Allocate(0, "empty", reserve), nullptr);
    EXPECT_TRUE(log.Contains("<YuCameraMMPoolAllocator> allocator buffer size: 0 name: empty"));
    pool.DeAllocate(buf, "frame", reserve);
    pool.DeAllocate(nullptr, "none", reserve);
    const std::vector<qomod_test::PoolCall> calls = FakePool::Get().Calls();
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].what, "allocate");
    EXPECT_EQ(calls[0].arg, 48);
    EXPECT_EQ(calls[0].name, "frame");
    // This compares the pointers themselves: the reserve argument must arrive as the caller's own
    // object, because the framework may read whatever layout the caller agreed with it.
    EXPECT_EQ(calls[0].reserve, reserve);
    EXPECT_EQ(calls[1].what, "deallocate");
    EXPECT_EQ(calls[1].self, buf);
    EXPECT_EQ(calls[1].name, "frame");
    EXPECT_EQ(calls[1].reserve, reserve);
    EXPECT_EQ(pool.Counters().bufCnt.load(), 0);
    // The total is cumulative, so it still shows 48 after the buffer has been returned.
    EXPECT_EQ(pool.Counters().totalSize.load(), 48u);
    EXPECT_EQ(pool.Counters().bufIdx.load(), 0);  // not kept by the pool allocator

    // Set after the recorded calls have been checked, so the failing attempt does not disturb the
    // expected count of two. A failed framework allocation must not raise the live count.
    FakePool::Get().failAllocate = true;
    EXPECT_EQ(pool.Allocate(8, "fails", nullptr), nullptr);
    EXPECT_TRUE(log.Contains("E/Vex.QoMod.MMAllocator(") && log.Contains("<YuCameraMMPoolAllocator> allocate buffer Failed"));
    EXPECT_EQ(pool.Counters().bufCnt.load(), 0);
}

// Each query asks the framework for the buffer's handle, then calls the
// handle's own entry with the handle as its first argument.
TEST_F(PoolAllocatorTest, QueriesGoThroughTheBufferHandle)
{
    // The fake never needs real pool memory: the address is only a key that must reach getIbuf
    // unchanged.
    int buffer = 0;
    void *addr = &buffer;
    const void *handle = &FakePool::Get().handle;
    // The entry field is the name the fake records for the handle's function, and arg is the value
    // it records. Only the device type fills arg, so rows without one expect 0, including the
    // GetDevIOVA overload that takes no type.
    struct Case {
        const char *entry;
        std::function<int64_t()> query;
        int64_t expected;
        int64_t arg;
    };
    const Case cases[] = {
        {"getAddress", [&] { return static_cast<int64_t>(pool.GetAddress(addr) == &FakePool::kAddressTarget); }, 1, 0},
        {"getDevIOVA", [&] { return static_cast<int64_t>(pool.GetDevIOVA(addr)); }, FakePool::kIovaBase, 0},
        {"getDevIOVA", [&] { return static_cast<int64_t>(pool.GetDevIOVA(addr, 13)); }, FakePool::kIovaBase + 13, 13},
        {"getSize", [&] { return static_cast<int64_t>(pool.GetSize(addr)); }, FakePool::kSize, 0},
        {"getSharedFD", [&] { return static_cast<int64_t>(pool.GetSharedFD(addr)); }, FakePool::kFd, 0},
        {"invalidCache", [&] { return static_cast<int64_t>(pool.InvalidCache(addr)); }, 1, 0},
        {"flushCache", [&] { return static_cast<int64_t>(pool.FlushCache(addr)); }, 1, 0},
        {"getPoolSize", [&] { return static_cast<int64_t>(pool.GetPoolSize(addr)); }, FakePool::kPoolSize, 0},
        {"getBufId", [&] { return static_cast<int64_t>(pool.GetBufId(addr)); }, FakePool::kBufId, 0},
    };
    for (const Case &c : cases) {
        // Without this reset, calls from earlier rows would pile up and indexes 0 and 1 would keep
        // pointing at the first row.
        FakePool::Get().Reset();
        EXPECT_EQ(c.query(), c.expected) << c.entry;
        const std::vector<qomod_test::PoolCall> calls = FakePool::Get().Calls();
        // Fatal on purpose, since the lines below index both elements. The order matters too: the
        // handle must be fetched before it can be called through.
        ASSERT_EQ(calls.size(), 2u) << c.entry;
        EXPECT_EQ(calls[0].what, "getIbuf") << c.entry;
        EXPECT_EQ(calls[0].self, addr) << c.entry;
        EXPECT_EQ(calls[1].what, c.entry);
        EXPECT_EQ(calls[1].self, handle) << c.entry;
        EXPECT_EQ(calls[1].arg, c.arg) << c.entry;
    }
}

// The framework's byte is masked, not tested for non-zero. 0xFE is non-zero but has its low bit
// clear, so it must read as failure, while 0xFF reads as success.
TEST_F(PoolAllocatorTest, CacheResultsUseOnlyTheLowBit)
{
    int buffer = 0;
    for (uint8_t raw : {uint8_t{0x00}, uint8_t{0x01}, uint8_t{0xFE}, uint8_t{0xFF}}) {
        FakePool::Get().Reset();
        FakePool::Get().cacheResult = raw;
        EXPECT_EQ(pool.InvalidCache(&buffer), (raw & 1) != 0) << int(raw);
        EXPECT_EQ(pool.FlushCache(&buffer), (raw & 1) != 0) << int(raw);
    }
}

TEST_F(PoolAllocatorTest, MissingHandleGivesZeroAndAWarning)
{
    LogCapture log;
    int buffer = 0;
    // With no handle there is no function table to call through, so each query has to return its
    // type's zero value. For GetSharedFD that is 0, not -1.
    FakePool::Get().ibufResult = nullptr;
    EXPECT_EQ(pool.GetAddress(&buffer), nullptr);
    EXPECT_EQ(pool.GetSize(&buffer), 0u);
    EXPECT_EQ(pool.GetSharedFD(&buffer), 0);
    EXPECT_FALSE(pool.InvalidCache(&buffer));
    EXPECT_EQ(pool.GetBufId(&buffer), 0);
    EXPECT_TRUE(log.Contains("<YuCameraMMPoolAllocator> invalid ibuf"));
    log.Clear();
    // A null address takes a different path from a missing handle and has its own message, so the
    // two causes can be told apart in a log.
    EXPECT_EQ(pool.GetIbuf(nullptr), nullptr);
    EXPECT_TRUE(log.Contains("<YuCameraMMPoolAllocator> invalid address"));
    // Descriptor registration makes no framework call.
    FakePool::Get().Reset();
    // Only the address decides the result here; the size and descriptor values are arbitrary.
    EXPECT_TRUE(pool.RegisterBufFd(&buffer, 4, 3));
    EXPECT_TRUE(pool.UnRegisterBufFd(&buffer, 4, 3));
    EXPECT_FALSE(pool.RegisterBufFd(nullptr, 4, 3));
    EXPECT_TRUE(FakePool::Get().Calls().empty());
}

// ---- front end --------------------------------------------------------------

TEST(FrontEnd, SizeMustBePositive)
{
    // The size is signed, and a negative one must be stopped before it is converted to an unsigned
    // size: -5 would turn into 4294967291.
    for (int32_t size : {0, -5, INT32_MIN}) {
        LogCapture log;
        EXPECT_EQ(Vex::__Malloc(size, "bad"), nullptr);
        EXPECT_EQ(Vex::__RPCMalloc(size, "bad"), nullptr);
        const std::vector<std::string> lines = log.Lines();
        // One line per call shows that the front end refuses the size itself; an allocator that
        // was reached could add lines of its own.
        ASSERT_EQ(lines.size(), 2u) << size;
        for (const std::string &line : lines) {
            // A search backwards from position 0 can match only at the start, so this is a prefix
            // test.
            EXPECT_EQ(line.rfind("E/Vex.QoMod.CMemory(", 0), 0u) << line;
            EXPECT_NE(line.find("] size is illegal"), std::string::npos) << line;
        }
    }
}

TEST(FrontEnd, FreeOfNullIsLoggedAndIgnored)
{
    LogCapture log;
    Vex::__Free(nullptr, "x");
    Vex::__RPCFree(nullptr, "x");
    const std::vector<std::string> lines = log.Lines();
    // Each function logs once, in call order, and no allocator line appears because null is
    // dropped before an allocator is involved.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_NE(lines[0].find("] free nullptr!"), std::string::npos);
    EXPECT_NE(lines[1].find("] free nullptr!"), std::string::npos);
}

// The only test of this binary that touches the process-wide pool allocator:
// it starts unregistered, as in a process the camera service has not set up.
TEST(FrontEnd, PoolBuffersBeforeAndAfterTheFrameworkRegisters)
{
    FakePool::Get().Reset();
    {
        LogCapture log;
        EXPECT_EQ(Vex::__Malloc(64, "early"), nullptr);
        const std::vector<std::string> lines = log.Lines();
        // The order of the lines shows the flow: the allocator warns first and returns null, then
        // the front end reports the failed allocation.
        ASSERT_EQ(lines.size(), 2u) << log.Text();
        EXPECT_EQ(lines[0].rfind("W/Vex.QoMod.MMAllocator(", 0), 0u);
        EXPECT_NE(lines[0].find("<YuCameraMMPoolAllocator> allocator is invalid!"), std::string::npos);
        EXPECT_EQ(lines[1].rfind("E/Vex.QoMod.CMemory(", 0), 0u);
        EXPECT_NE(lines[1].find("] malloc failed!"), std::string::npos);
        // The owning pointer comes back empty when allocation fails, so callers must test it
        // before use.
        EXPECT_FALSE(Vex::MakeUniquePtr(64, "early"));
    }
    const Vex::YuCameraAllocatorOps ops = FakePool::Get().Ops();
    ASSERT_TRUE(Vex::GetMMAllocator(1)->RegisterAllocator(&ops));
    // Starts the record afresh, so the four calls checked below come only from the two buffers
    // that follow.
    FakePool::Get().Reset();

    void *buf = Vex::__Malloc(64, "mask");
    ASSERT_NE(buf, nullptr);
    Vex::__Free(buf, "mask");
    {
        // The inner scope ends the owner's life before the calls are read; otherwise its
        // deallocation would be missing from the list.
        Vex::MMUniquePtr owned = Vex::MakeUniquePtr(32, "owned");
        ASSERT_TRUE(owned);
        owned[31] = 1;
    }
    const std::vector<qomod_test::PoolCall> calls = FakePool::Get().Calls();
    ASSERT_EQ(calls.size(), 4u);
    // The second "owned" shows that the owning pointer keeps the name it was created with and
    // hands it to the deallocation.
    const char *const names[] = {"mask", "mask", "owned", "owned"};
    const char *const kinds[] = {"allocate", "deallocate", "allocate", "deallocate"};
    for (size_t i = 0; i < calls.size(); ++i) {
        EXPECT_EQ(calls[i].what, kinds[i]) << i;
        EXPECT_EQ(calls[i].name, names[i]) << i;
        // The front end's process-wide option pair {1, 1}, the same object every time.
        ASSERT_NE(calls[i].reserve, nullptr) << i;
        EXPECT_EQ(static_cast<const int32_t *>(calls[i].reserve)[0], 1) << i;
        EXPECT_EQ(static_cast<const int32_t *>(calls[i].reserve)[1], 1) << i;
        EXPECT_EQ(calls[i].reserve, calls[0].reserve) << i;
    }
    // Sizes are checked at indexes 0 and 2 because those are the two allocations.
    EXPECT_EQ(calls[0].arg, 64);
    EXPECT_EQ(calls[2].arg, 32);
    EXPECT_EQ(Vex::CMemoryTrace::Instance().RecordedCount(), 0u);  // recording is off
}

TEST(CMemoryTrace, RecordsOnlyWhenRecordingIsOn)
{
    LogCapture log;
    int a = 0;
    int b = 0;
    Vex::CMemoryTrace &global = Vex::CMemoryTrace::Instance();
    // With recording off an insert still reports RC_OK while storing nothing, so callers need not
    // know which mode is active.
    EXPECT_EQ(global.InsertMallocMemory(&a, 4, "a"), RC_OK);
    EXPECT_EQ(global.RecordedCount(), 0u);
    global.ShowMemLeak();
    EXPECT_EQ(log.Text(), "");

    // A separate instance is used because the process-wide one has recording off and other tests
    // rely on its count staying at 0.
    Vex::CMemoryTrace recording(true);
    EXPECT_EQ(recording.InsertMallocMemory(&a, 4, "a"), RC_OK);
    EXPECT_EQ(recording.InsertMallocMemory(&b, 8, "leaked"), RC_OK);
    EXPECT_EQ(recording.DeleteMallocMemory(&a), RC_OK);
    EXPECT_EQ(recording.RecordedCount(), 1u);
    // Entries are removed by address, so after deleting the first only the 8-byte one remains, and
    // the leak report has one line for it.
    recording.ShowMemLeak();
    const std::vector<std::string> lines = log.Lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("size = 8, name = leaked"), std::string::npos) << lines[0];
}

// ---- FastRPC ----------------------------------------------------------------

class RpcAllocatorTest : public ::testing::Test {
protected:
    // A missing library path fails the test instead of skipping it, so a badly set up environment
    // cannot pass unnoticed.
    void SetUp() override
    {
        lib = qomod_test::RpcmemLibPath();
        ASSERT_FALSE(lib.empty()) << "QOMOD_RPCMEM_LIB is not set";
    }
    std::string lib;
};

TEST_F(RpcAllocatorTest, RegistrationFailures)
{
    LogCapture log;
    Vex::QcomRPCMMAllocator rpc;
    EXPECT_FALSE(rpc.RegisterAllocator(nullptr));
    EXPECT_TRUE(log.Contains("] allocator is nullptr\n"));
    EXPECT_FALSE(rpc.RegisterAllocator("/nonexistent-qomod/librpc.so"));
    // The loader's own error text follows "error =" and begins with the path it could not open,
    // which is why the path appears twice.
    EXPECT_TRUE(log.Contains("] handle is null! lib = /nonexistent-qomod/librpc.so, error = /nonexistent-qomod/librpc.so:"))
        << log.Text();
    EXPECT_FALSE(rpc.IsRegistered());
}

// A library without remote_register_buf is refused, and the allocator keeps
// refusing to allocate.
TEST_F(RpcAllocatorTest, LibraryWithoutRemoteRegisterBufIsRefused)
{
    // This library loads but lacks one needed symbol, so it tests the stage after a successful
    // load. The log must name both the library and the symbol.
    const std::string noreg = qomod_test::RpcmemNoRegisterLibPath();
    ASSERT_FALSE(noreg.empty()) << "QOMOD_RPCMEM_NOREG_LIB is not set";
    LogCapture log;
    Vex::QcomRPCMMAllocator rpc;
    EXPECT_FALSE(rpc.RegisterAllocator(noreg.c_str()));
    EXPECT_TRUE(log.Contains("] dlsym(so=" + noreg + ")  failed! error info: ")) << log.Text();
    EXPECT_TRUE(log.Contains("remote_register_buf")) << log.Text();
    // Repeated to show that the refusal lasts: a library that was only partly resolved must not
    // count as registered on a later call.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(rpc.Allocate(4096, "x", nullptr), nullptr);
    }
    EXPECT_TRUE(log.Contains("] <QcomRPCMMAllocator>  Has not RegisterAllocator!\n"));
    EXPECT_FALSE(rpc.IsRegistered());
    // A working library can still be registered afterwards.
    EXPECT_TRUE(rpc.RegisterAllocator(lib.c_str()));
}

TEST_F(RpcAllocatorTest, SecondRegistrationDoesNotReload)
{
    // The probe's counters run for the whole process, so the checks compare against this snapshot
    // and not against fixed numbers.
    const qomod_rpcmem_stats before = qomod_test::RpcmemStats();
    {
        // The inner scope makes the destructor run before the final check. One initialisation must
        // be matched by exactly one deinitialisation, and not while the allocator is still alive.
        Vex::QcomRPCMMAllocator rpc;
        ASSERT_TRUE(rpc.RegisterAllocator(lib.c_str()));
        EXPECT_EQ(qomod_test::RpcmemStats().initCalls, before.initCalls + 1);
        // Already registered: true, even for a path that cannot be loaded.
        EXPECT_TRUE(rpc.RegisterAllocator(lib.c_str()));
        EXPECT_TRUE(rpc.RegisterAllocator("/nonexistent-qomod/librpc.so"));
        EXPECT_EQ(qomod_test::RpcmemStats().initCalls, before.initCalls + 1);
        void *buf = rpc.Allocate(64, "still", nullptr);
        EXPECT_NE(buf, nullptr);
        rpc.DeAllocate(buf, "still", nullptr);
        EXPECT_EQ(qomod_test::RpcmemStats().deinitCalls, before.deinitCalls);
    }
    // The destructor deinitialises what the registration initialised.
    EXPECT_EQ(qomod_test::RpcmemStats().deinitCalls, before.deinitCalls + 1);
}

TEST_F(RpcAllocatorTest, SharedBuffersAreRealDescriptorMappings)
{
    Vex::QcomRPCMMAllocator rpc;
    ASSERT_TRUE(rpc.RegisterAllocator(lib.c_str()));
    // A refused zero size is not counted, so the index checked further down is 2 and not 3.
    EXPECT_EQ(rpc.Allocate(0, "none", nullptr), nullptr);

    auto *buf = static_cast<uint8_t *>(rpc.Allocate(8192, "shared", nullptr));
    ASSERT_NE(buf, nullptr);
    qomod_rpcmem_stats s = qomod_test::RpcmemStats();
    EXPECT_EQ(s.lastHeapId, 25);
    EXPECT_EQ(s.lastFlags, 1u);  // no reserve: flags 1

    // The reserve argument is read as integers, the first of which becomes the allocation flags; 7
    // is chosen to differ from the default of 1.
    int32_t options[2] = {7, 1};
    void *flagged = rpc.Allocate(16, "flagged", options);
    ASSERT_NE(flagged, nullptr);
    EXPECT_EQ(qomod_test::RpcmemStats().lastFlags, 7u);  // first integer of reserve

    const int fd = rpc.GetSharedFD(buf);
    ASSERT_GE(fd, 0);
    // The pattern wraps at 256: index 37 gives 259, stored as 3.
    for (int i = 0; i < 8192; ++i) {
        buf[i] = static_cast<uint8_t>(i * 7);
    }
    // A second mapping of the descriptor sees the same bytes, both ways.
    auto *view = static_cast<uint8_t *>(mmap(nullptr, 8192, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0));
    ASSERT_NE(view, MAP_FAILED);
    EXPECT_EQ(std::memcmp(view, buf, 8192), 0);
    // Index 100 held 700 mod 256, which is 0xBC, so reading back 0xAB proves the write came
    // through the other mapping. That depends on MAP_SHARED; with a private mapping the write
    // would stay in the view.
    view[100] = 0xAB;
    EXPECT_EQ(buf[100], 0xAB);
    munmap(view, 8192);

    EXPECT_EQ(rpc.Counters().bufCnt.load(), 2);
    EXPECT_EQ(rpc.Counters().bufIdx.load(), 2);
    // The total adds the requested sizes as they are, with no rounding up to pages.
    EXPECT_EQ(rpc.Counters().totalSize.load(), 8192u + 16u);
    // This buffer was allocated first yet reports 2, so the value must not be used to tell buffers
    // apart.
    EXPECT_EQ(rpc.GetBufId(buf), 2);
    rpc.DeAllocate(flagged, "flagged", options);
    rpc.DeAllocate(buf, "shared", nullptr);
    rpc.DeAllocate(nullptr, "none", nullptr);
    EXPECT_EQ(rpc.Counters().bufCnt.load(), 0);
    // The freed pointer is only looked up, not read. The library no longer knows it and answers
    // -1.
    EXPECT_EQ(rpc.GetSharedFD(buf), -1);  // gone from the library
}

TEST_F(RpcAllocatorTest, DescriptorRegistrationAndUnregistrationWithMinusOne)
{
    Vex::QcomRPCMMAllocator rpc;
    ASSERT_TRUE(rpc.RegisterAllocator(lib.c_str()));
    void *buf = rpc.Allocate(4096, "reg", nullptr);
    ASSERT_NE(buf, nullptr);
    const int fd = rpc.GetSharedFD(buf);
    EXPECT_TRUE(rpc.RegisterBufFd(buf, 4096, fd));
    qomod_rpcmem_stats s = qomod_test::RpcmemStats();
    EXPECT_EQ(s.lastRegisteredBuf, buf);
    EXPECT_EQ(s.lastRegisteredSize, 4096);
    EXPECT_EQ(s.lastRegisteredFd, fd);
    // Unregistering goes through the same library function as registering, with descriptor -1
    // marking the removal. The caller's descriptor is therefore ignored: 12345 and -7 must work as
    // well as the real one.
    for (int given : {fd, 12345, -7}) {
        EXPECT_TRUE(rpc.UnRegisterBufFd(buf, 4096, given));
        s = qomod_test::RpcmemStats();
        EXPECT_EQ(s.lastRegisteredBuf, buf);
        EXPECT_EQ(s.lastRegisteredFd, -1) << given;
    }
    rpc.DeAllocate(buf, "reg", nullptr);
}

TEST_F(RpcAllocatorTest, UnregisteredAllocatorRefusesEveryLibraryCall)
{
    LogCapture log;
    Vex::QcomRPCMMAllocator rpc;
    int dummy = 0;
    // Read first because other tests also raise this counter; it must not move while the allocator
    // is unregistered.
    const int registerCalls = qomod_test::RpcmemStats().registerCalls;
    EXPECT_EQ(rpc.Allocate(64, "x", nullptr), nullptr);
    rpc.DeAllocate(&dummy, "x", nullptr);
    // An unregistered allocator answers 0 here, whereas a registered one answers -1 for a buffer
    // its library does not know.
    EXPECT_EQ(rpc.GetSharedFD(&dummy), 0);
    EXPECT_FALSE(rpc.RegisterBufFd(&dummy, 4, 3));
    EXPECT_FALSE(rpc.UnRegisterBufFd(&dummy, 4, 3));
    EXPECT_EQ(qomod_test::RpcmemStats().registerCalls, registerCalls);
    EXPECT_TRUE(log.Contains("] <QcomRPCMMAllocator>  Has not RegisterAllocator! fd = 3\n")) << log.Text();
    // Five refused calls, one line each: allocate, free, descriptor query, register and
    // unregister.
    EXPECT_EQ(log.Lines().size(), 5u) << log.Text();
}

TEST_F(RpcAllocatorTest, QueriesOfSharedMemory)
{
    LogCapture log;
    // Left unregistered on purpose: these queries are answered without the library, so they must
    // work before any path is given.
    Vex::QcomRPCMMAllocator rpc;
    int dummy = 0;
    EXPECT_EQ(rpc.GetAddress(&dummy), &dummy);
    EXPECT_EQ(rpc.GetIbuf(&dummy), nullptr);
    EXPECT_EQ(rpc.GetDevIOVA(&dummy), 0u);
    // The allocator does not report sizes, so 0 here is no sign of an error; the log stays empty
    // for a non-null address.
    EXPECT_EQ(rpc.GetSize(&dummy), 0u);
    EXPECT_EQ(rpc.GetPoolSize(&dummy), 0u);
    EXPECT_TRUE(rpc.InvalidCache(&dummy));
    EXPECT_TRUE(rpc.FlushCache(&dummy));
    EXPECT_EQ(log.Text(), "");
    EXPECT_FALSE(rpc.InvalidCache(nullptr));
    EXPECT_FALSE(rpc.FlushCache(nullptr));
    EXPECT_EQ(rpc.GetBufId(nullptr), 0);
    EXPECT_EQ(rpc.GetDevIOVA(nullptr), 0u);
    // Slot 7 passes device type 13 to slot 8.
    EXPECT_TRUE(log.Contains("<QcomRPCMMAllocator> addr = (nil), devType = 13\n")) << log.Text();
    EXPECT_TRUE(log.Contains("<QcomRPCMMAllocator> addr = (nil)\n"));
}

// Covers two ways to fail after a good registration: the library returns no memory, or the size
// does not fit. 0x80000000 is one more than the largest 32-bit int, 2147483647, and would arrive
// as a negative number.
TEST_F(RpcAllocatorTest, LibraryFaultsFailTheAllocation)
{
    LogCapture log;
    Vex::QcomRPCMMAllocator rpc;
    ASSERT_TRUE(rpc.RegisterAllocator(lib.c_str()));
    qomod_fault_configure("rpcmem_alloc:1");
    EXPECT_EQ(rpc.Allocate(64, "faulted", nullptr), nullptr);
    qomod_fault_configure("");
    EXPECT_TRUE(log.Contains("] <QcomRPCMMAllocator> allocate buffer Failed\n"));
    // Both counters must stay at zero, since they are raised only after the library has returned a
    // buffer.
    EXPECT_EQ(rpc.Counters().bufIdx.load(), 0);
    EXPECT_EQ(rpc.Counters().totalSize.load(), 0u);
    // A size the library's int parameter cannot carry is refused before the call.
    EXPECT_EQ(rpc.Allocate(0x80000000u, "huge", nullptr), nullptr);
}

// The library path is the embedding service's to give: the process-wide
// allocator uses no built-in path and no environment variable, so __RPCMalloc
// fails until RegisterAllocator is called with the path.
TEST_F(RpcAllocatorTest, ProcessWideAllocatorUsesOnlyThePathItIsGiven)
{
    // The variable has to be set for this test to mean anything: the failure below then shows that
    // it is ignored, not that it was absent.
    ASSERT_NE(std::getenv("QOMOD_RPCMEM_LIB"), nullptr);
    {
        LogCapture log;
        EXPECT_EQ(Vex::__RPCMalloc(256, "early"), nullptr);
        EXPECT_TRUE(log.Contains("<QcomRPCMMAllocator>  Has not RegisterAllocator!"));
        EXPECT_TRUE(log.Contains("] malloc failed!"));
    }
    // The instance stays registered for the rest of the process, so the unregistered case has to
    // be checked before this call.
    ASSERT_TRUE(Vex::GetMMAllocator(2)->RegisterAllocator(lib.c_str()));
    auto *buf = static_cast<uint8_t *>(Vex::__RPCMalloc(256, "dsp"));
    ASSERT_NE(buf, nullptr);
    // This differs from __Malloc, which hands its allocator an option pair; here the allocator's
    // own default applies.
    EXPECT_EQ(qomod_test::RpcmemStats().lastFlags, 1u);  // the front end passes no options
    buf[255] = 9;
    // Taken while the buffer is live, so the check holds whatever other buffers exist: freeing
    // must lower the count by exactly one.
    const int live = qomod_test::RpcmemStats().liveBuffers;
    Vex::__RPCFree(buf, "dsp");
    EXPECT_EQ(qomod_test::RpcmemStats().liveBuffers, live - 1);
}

} // namespace
