// Runs with vendor.camera.vex.mod.dumpfile.enable=1.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/TestSupport.h"
#include "infra/dump/DumpUtils.h"

namespace {

// Round-trips a small file through a temporary directory, then gives the same writer bad paths and
// a null buffer, checking return codes and, for some failures, the captured log text.
TEST(WriteFile, WritesReadsBackAndRefusesBadPaths)
{
    qomod_test::TempDir dir;
    qomod_test::LogCapture log;
    const std::string path = dir / "out.bin";
    // The array size includes the terminating zero, so 11 characters make 12 bytes, and the bytes
    // read back compare as a string.
    const char data[] = "frame-bytes";
    ASSERT_EQ(Vex::WriteFile(path.c_str(), data, sizeof(data)), RC_OK) << log.Text();
    EXPECT_EQ(Vex::GetFileSize(path.c_str()), sizeof(data));
    char back[sizeof(data)] = {};
    ASSERT_EQ(Vex::ReadFile(path.c_str(), back, sizeof(back)), RC_OK);
    EXPECT_STREQ(back, data);

    // The directory exists, so the refusal comes from the "/./" in the path alone.
    EXPECT_EQ(Vex::WriteFile((dir.path() + "/./x").c_str(), data, 1), RC_OpenFailed);
    EXPECT_TRUE(log.Has("is Relative path"));
    EXPECT_FALSE(std::filesystem::exists(dir / "x"));
    EXPECT_EQ(Vex::WriteFile((dir / "no/dir/x").c_str(), data, 1), RC_OpenFailed);
    EXPECT_TRUE(log.Has("open file[" + (dir / "no/dir/x") + "] Error:No such file or directory!")) << log.Text();
    EXPECT_EQ(Vex::WriteFile(path.c_str(), nullptr, 4), RC_NullPointer);
    // A full device gives a short write.
    struct stat st {};
    // Systems without this device skip the check.
    if (stat("/dev/full", &st) == 0) {
        EXPECT_EQ(Vex::WriteFile("/dev/full", data, sizeof(data)), RC_RWFailed);
        EXPECT_TRUE(log.Has("write file Error:/dev/full! size = 12"));
    }
}

} // namespace
