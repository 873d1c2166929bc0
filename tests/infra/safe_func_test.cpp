/*
 * Pins down the return codes of memcpy_s, memset_s and snprintf_s and, just as much, what each
 * leaves in the destination. Most tests walk a table: fill a buffer with a known byte, make one
 * call, then compare both the result and the buffer. The pre-filled bytes are what reveal a write
 * that should not have happened.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "infra/safe/SecureFunc.h"

namespace {

// 2147483648, the first capacity over the limit. The cast comes before the addition so that the
// sum is done in size_t.
constexpr size_t kTooBig = static_cast<size_t>(0x7fffffffUL) + 1;

struct CopyCase {
    const char *what;
    size_t destMax;    // capacity passed
    bool nullDest;
    bool nullSrc;
    size_t count;
    int expected;
    // Two values are markers instead of bytes: S means equal to the source, c means the first four
    // bytes zero and the rest untouched. In this table, the codes with 128 added are the ones
    // where the destination was cleared.
    char expectedDest;  // content of the 8-byte destination afterwards (all bytes)
};

// The destination starts filled with 'x', the source holds "ABCDEFGH".
const CopyCase kCopyCases[] = {
    {"copies", 8, false, false, 8, 0, 'S'},
    {"count 0 copies nothing", 8, false, false, 0, 0, 'x'},
    {"null destination", 8, true, false, 4, 22, 'x'},
    {"null source clears destination", 8, false, true, 4, 22 + 128, 0},
    {"capacity 0", 0, false, false, 4, 34, 'x'},
    {"capacity above 2^31-1", kTooBig, false, false, 4, 34, 'x'},
    {"capacity too small clears destination", 4, false, false, 8, 34 + 128, 'c'},
};

// Empty fixture that only carries the row. The generated test names end in an index, so the checks
// print c.what to tell which row failed.
class MemcpySTest : public ::testing::TestWithParam<CopyCase> {};

TEST_P(MemcpySTest, ResultAndDestination)
{
    const CopyCase &c = GetParam();
    char dest[8];
    std::memset(dest, 'x', sizeof(dest));
    const char src[8] = {'A', 'B', 'C', 'D', 'E', 'F', 'G', 'H'};
    const int rc = memcpy_s(c.nullDest ? nullptr : dest, c.destMax, c.nullSrc ? nullptr : src, c.count);
    EXPECT_EQ(rc, c.expected) << c.what;
    if (c.expectedDest == 'S') {
        EXPECT_EQ(std::memcmp(dest, src, 8), 0) << c.what;
    } else if (c.expectedDest == 'c') {
        // only the capacity given is cleared, nothing beyond it
        EXPECT_EQ(std::string(dest, 4), std::string(4, '\0')) << c.what;
        EXPECT_EQ(std::string(dest + 4, 4), "xxxx") << c.what;
    } else {
        // The length is given explicitly because a cleared buffer is all zero bytes, and a C
        // string comparison would stop at the first one.
        EXPECT_EQ(std::string(dest, 8), std::string(8, c.expectedDest)) << c.what;
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, MemcpySTest, ::testing::ValuesIn(kCopyCases));

TEST(MemcpyS, OverlappingAreasAreRefusedAndDestinationCleared)
{
    struct Overlap {
        int destOffset;
        int srcOffset;
        size_t count;
        int expected;
    };
    // The capacity passed is 8 in all rows. In the first, bytes 0 to 7 are the destination and 4
    // to 11 the source, so 4 to 7 are shared; in the fourth the source begins at 8, just past the
    // end.
    const Overlap cases[] = {
        {0, 4, 8, 54 + 128},  // source starts inside the destination
        {4, 0, 8, 54 + 128},  // destination starts inside the source
        {0, 0, 4, 54 + 128},  // identical areas overlap too
        {0, 8, 8, 0},         // adjacent, not overlapping
        {8, 0, 8, 0},
    };
    for (const Overlap &o : cases) {
        char buf[16];
        for (int i = 0; i < 16; ++i) {
            buf[i] = static_cast<char>('a' + i);
        }
        const int rc = memcpy_s(buf + o.destOffset, 8, buf + o.srcOffset, o.count);
        EXPECT_EQ(rc, o.expected) << o.destOffset << "<-" << o.srcOffset;
        if (o.expected == 0) {
            EXPECT_EQ(std::memcmp(buf + o.destOffset, "abcdefghijklmnop" + o.srcOffset, o.count), 0);
        } else {
            // Clearing follows the capacity, not the count: the identical-areas row copies 4
            // bytes, yet all 8 are zeroed.
            EXPECT_EQ(std::string(buf + o.destOffset, 8), std::string(8, '\0'));
        }
    }
}

TEST(MemsetS, ResultAndFill)
{
    struct Case {
        const char *what;
        bool nullDest;
        size_t destMax;
        size_t count;
        int expected;
        size_t filled;  // bytes of the 8-byte buffer set to '#'
    };
    const Case cases[] = {
        {"fills count bytes", false, 8, 5, 0, 5},
        {"count 0", false, 8, 0, 0, 0},
        {"null destination", true, 8, 4, 22, 0},
        {"capacity 0", false, 0, 4, 34, 0},
        {"capacity above 2^31-1", false, kTooBig, 4, 34, 0},
        {"count above capacity fills the capacity", false, 6, 8, 34 + 128, 6},
    };
    for (const Case &c : cases) {
        char buf[8];
        std::memset(buf, '.', sizeof(buf));
        EXPECT_EQ(memset_s(c.nullDest ? nullptr : buf, c.destMax, '#', c.count), c.expected) << c.what;
        // Unlike memcpy_s, too large a count still fills: capacity 6 with count 8 gives six # and
        // two dots, together with an error code.
        EXPECT_EQ(std::string(buf, 8), std::string(c.filled, '#') + std::string(8 - c.filled, '.')) << c.what;
    }
}

TEST(SnprintfS, WritesWhenTheTextFitsAndFailsOtherwise)
{
    struct Case {
        const char *what;
        size_t destMax;
        size_t count;
        const char *text;
        int expected;
        const char *expectedDest;
    };
    // The text has to satisfy both limits: no longer than count, and shorter than destMax to leave
    // room for the terminator. "hello" fits a capacity of 6 but not 5, and count 4 refuses it even
    // with 16 bytes available. A refusal leaves an empty string, not a shortened one.
    const Case cases[] = {
        {"fits", 16, 15, "hello", 5, "hello"},
        {"exactly destMax - 1", 6, 5, "hello", 5, "hello"},
        {"one too many for the capacity", 5, 10, "hello", -1, ""},
        {"count limits below the capacity", 16, 4, "hello", -1, ""},
        {"count above the capacity is bounded by it", 6, 1000, "hello", 5, "hello"},
        {"empty text with count 0", 4, 0, "", 0, ""},
        {"non-empty text with count 0", 4, 0, "a", -1, ""},
    };
    for (const Case &c : cases) {
        char buf[32];
        std::memset(buf, 'x', sizeof(buf));
        EXPECT_EQ(snprintf_s(buf, c.destMax, c.count, "%s", c.text), c.expected) << c.what;
        EXPECT_STREQ(buf, c.expectedDest) << c.what;
    }
}

TEST(SnprintfS, InvalidArgumentsGiveMinusOne)
{
    char buf[8] = "keep";
    EXPECT_EQ(snprintf_s(nullptr, 8, 7, "%d", 1), -1);
    EXPECT_EQ(snprintf_s(buf, 0, 7, "%d", 1), -1);
    EXPECT_STREQ(buf, "keep");  // capacity 0: the destination is not touched
    EXPECT_EQ(snprintf_s(buf, kTooBig, 7, "%d", 1), -1);
    EXPECT_STREQ(buf, "keep");
    // With a usable buffer and capacity, a null format does empty the destination, unlike the
    // capacity errors above, which leave "keep" in place.
    const char *noFormat = nullptr;
    EXPECT_EQ(snprintf_s(buf, 8, 7, noFormat), -1);
    EXPECT_STREQ(buf, "");
}

TEST(SnprintfS, FormatsArguments)
{
    char buf[64];
    // The precision cuts the 20-letter name to 13 and the width pads 7 to three places, so the
    // length is 1 + 13 + 2 + 3 + 1 + 1 + 1 = 22, terminator not counted.
    EXPECT_EQ(snprintf_s(buf, sizeof(buf), sizeof(buf) - 1, "[%-13.13s, %3d] %s", "VeryLongFunctionName", 7, "x"),
              22);
    EXPECT_STREQ(buf, "[VeryLongFunct,   7] x");
}

} // namespace
