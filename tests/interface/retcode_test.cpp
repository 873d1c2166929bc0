/*
 * Pins the numeric values of the result codes and the text RetCodeToStr returns for each, so a
 * renumbered code or a changed string fails here.
 */
#include <gtest/gtest.h>

#include <string>

#include "interface/RetCode.h"

TEST(RetCodeToStr, EveryNamedCodeAndTheGaps)
{
    struct {
        KRetCode code;
        const char *name;
    } cases[] = {
        {RC_NG, "RC_NG"},
        {RC_Error, "RC_Error"},
        {RC_NoImplementation, "RC_NoImplementation"},
        {RC_NullPointer, "RC_NullPointer"},
        {RC_OutOfMemory, "RC_OutOfMemory"},
        {RC_NoEntity, "RC_NoEntity"},
        {RC_NoInterface, "RC_NoInterface"},
        {RC_Busy, "RC_Busy"},
        {RC_InvalidArgument, "RC_InvalidArgument"},
        {RC_IndexOutOfRange, "RC_IndexOutOfRange"},
        {RC_OutOfTime, "RC_OutOfTime"},
        {RC_Retry, "RC_Retry"},
        {static_cast<KRetCode>(0x8000000Bu), "unknow error code"},
        {RC_OpenFailed, "RC_OpenFailed"},
        {RC_RWFailed, "RC_RWFailed"},
        {RC_InitFailed, "RC_InitFailed"},
        {2, "unknow error code"},
        {-1, "unknow error code"},
        {static_cast<KRetCode>(0x8000000Fu), "unknow error code"},
        {static_cast<KRetCode>(0x00000007), "unknow error code"},  // a failure value without its top bit
    };
    // Values next to valid codes must get the fallback text too: 0x8000000F is one past
    // RC_InitFailed at 0x8000000E.
    for (const auto &c : cases) {
        EXPECT_STREQ(RetCodeToStr(c.code), c.name) << std::hex << c.code;
    }
}

TEST(RetCode, ValuesOfTheResultCodes)
{
    EXPECT_EQ(RC_OK, 0);
    // KRetCode is signed, so a code with its top bit set is negative; the cast compares the bit
    // pattern with the unsigned literal.
    EXPECT_EQ(static_cast<uint32_t>(RC_Error), 0x80000000u);
    EXPECT_EQ(static_cast<uint32_t>(RC_InvalidArgument), 0x80000007u);
    EXPECT_EQ(static_cast<uint32_t>(RC_InitFailed), 0x8000000Eu);
    EXPECT_EQ(sizeof(KRetCode), 4u);
}
