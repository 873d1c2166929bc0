/*
 * Checks that RetCodeToStr names two defined codes and gives one fixed text for two other values.
 */
#include <gtest/gtest.h>

#include "interface/RetCode.h"

TEST(RetCodeToStr, NamesGapAndUnknownValues)
{
    EXPECT_STREQ(RetCodeToStr(RC_NG), "RC_NG");
    EXPECT_STREQ(RetCodeToStr(RC_InitFailed), "RC_InitFailed");
    EXPECT_STREQ(RetCodeToStr(static_cast<KRetCode>(0x8000000Bu)), "unknow error code");
    EXPECT_STREQ(RetCodeToStr(2), "unknow error code");
}
