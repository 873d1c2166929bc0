// Runs with the draw switches on: enableSaveDrawDump and enableDumpDrawBox.
// The caller's frame comes back with the output box drawn, and the frame is
// saved under the dump root.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "config/InterfaceSupport.h"
#include "config/TestSupport.h"

namespace {

TEST(InterfaceDrawDump, OutputBoxIsDrawnIntoTheFrameAndTheFrameSaved)
{
    qomod_test::TempDir dir;
    qomod_test::ScopedEnv root("QOMOD_DUMP_ROOT", dir / "dumps");
    ASSERT_EQ(mkdir((dir / "dumps").c_str(), 0755), 0);
    qomod_test::ScopedEnv noLib("QOMOD_DECRYPT_LIB", dir / "absent.so");
    const std::string path = dir / "plain.xml";
    qomod_test::WriteText(path, qomod_test::kBypassAllXml);

    void *handle = nullptr;
    ASSERT_EQ(qomod_test::InitWith(path, &handle), RC_OK);
    qomod_test::FrameRecords frame;
    ASSERT_EQ(MotionObjDetAlgoProcess(handle, &frame.param, sizeof(frame.param)), RC_OK);
    ASSERT_EQ(frame.param.output.objNum, 1);
    ASSERT_TRUE(qomod_test::IsBypassBox(frame.param.output.obj[0]));

    // Magenta (255, 0, 255): Y 105, U 212, V 234 on the box outline, at the
    // box's top-left corner (160, 120) in the 640-wide frame.
    const int W = qomod_test::FrameRecords::kW, H = qomod_test::FrameRecords::kH;
    const uint8_t *px = frame.pixels.data();
    EXPECT_EQ(px[120 * W + 160], 105);
    EXPECT_EQ(px[W * H + 60 * W + 160], 212);
    EXPECT_EQ(px[W * H + 60 * W + 161], 234);
    // Inside the outline the picture is unchanged.
    EXPECT_EQ(px[200 * W + 250], static_cast<uint8_t>((200 * 3 + 250 * 5) & 0xFF));

    // The saved frame holds the drawn pixels.
    std::string saved;
    for (const auto &e : std::filesystem::directory_iterator(dir / "dumps")) {
        saved = e.path().string();
    }
    ASSERT_FALSE(saved.empty()) << "no frame saved";
    EXPECT_NE(saved.find("/00_h480_w640_"), std::string::npos) << saved;
    const std::vector<uint8_t> bytes = qomod_test::ReadBytes(saved);
    EXPECT_EQ(bytes, frame.pixels);

    EXPECT_EQ(MotionObjDetAlgoDeinit(&handle), RC_OK);
}

} // namespace
