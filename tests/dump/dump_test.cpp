/*
 * Exercises the dump helpers from outside, through the files they leave, the bytes they paint,
 * their return codes and the messages they log. The file-writing tests share a fixture that points
 * the dump root at a temporary directory, then read the results back and compare them byte for
 * byte. The drawing tests paint into a frame in memory surrounded by guard bytes, so that clipping
 * errors become visible. The last group covers path checks and plain file reading and writing.
 * Error codes differ by family: the raw writers return -1, the flow image writer returns 1, and
 * the file functions return RC_ codes.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "config/TestSupport.h"
#include "infra/dump/DumpUtils.h"

using qomod_test::LogCapture;
using qomod_test::ReadBytes;
using qomod_test::ScopedEnv;
using qomod_test::TempDir;

namespace {

// Redirects the dump root for each test, so nothing is written to the device path that DumpDir
// falls back to.
class DumpRootTest : public ::testing::Test {
protected:
    DumpRootTest() : mRoot("QOMOD_DUMP_ROOT", mDir.path()) {}

    // A dump directory under the temporary root, created as the user would.
    std::string MakeDir(const char *sub)
    {
        const std::string d = Vex::DumpDir(sub);
        // The raw writers do not create a missing directory, so it has to exist before the first
        // save.
        mkdir(d.c_str(), 0755);
        return d;
    }

    // The order of these members matters: mRoot is initialised from mDir.path(), so mDir must be
    // declared before it.
    TempDir mDir;
    ScopedEnv mRoot;
    LogCapture mLog;
};

// A null or empty name gives the root itself, without a trailing slash. Removing the variable
// halfway through changes the next result, which shows that the setting is looked up on each call
// and not kept from the first one.
TEST_F(DumpRootTest, DumpDirLivesUnderTheRootSetting)
{
    EXPECT_EQ(Vex::DumpDir(""), mDir.path());
    EXPECT_EQ(Vex::DumpDir(nullptr), mDir.path());
    EXPECT_EQ(Vex::DumpDir("ofGray"), mDir / "ofGray");
    unsetenv("QOMOD_DUMP_ROOT");
    EXPECT_EQ(Vex::DumpDir("warp"), "/data/vendor/camera/Mod/warp");
}

// The file suffix tells which writer made a file. The running number is left unchecked because the
// counters are process-wide and other tests in this binary may have advanced them.
TEST_F(DumpRootTest, EachRawWriterSavesTheBytesUnderItsOwnName)
{
    const std::string dir = MakeDir("diff");
    std::vector<uint8_t> plane(320 * 240);
    for (size_t i = 0; i < plane.size(); ++i) {
        // The pattern repeats every 256 bytes, since 7 is odd, so content shifted by a smaller
        // distance would not match.
        plane[i] = static_cast<uint8_t>(i * 7 + 3);
    }
    const std::vector<float> floats = {1.5f, -2.25f, 3.0e8f, 0.0f, -0.0f};

    ASSERT_EQ(Vex::SaveBuffToFile(dir.c_str(), plane.data(), 240, 320, plane.size()), 0) << mLog.Text();
    ASSERT_EQ(Vex::SaveBuffToFilePatch(dir.c_str(), plane.data(), 100), 0);
    // The float writers take a count of elements, not bytes: 5 floats give a 20-byte file here,
    // and 3 floats give 12 bytes below.
    ASSERT_EQ(Vex::SaveBuffToFileFloatPatch(dir.c_str(), floats.data(), floats.size()), 0);
    ASSERT_EQ(Vex::SaveBuffToFileFloat(dir.c_str(), floats.data(), 3), 0);

    std::vector<std::string> names;
    for (const auto &e : std::filesystem::directory_iterator(dir)) {
        names.push_back(e.path().filename().string());
    }
    std::sort(names.begin(), names.end());
    // Four files, one for each call above. Without this check a missing file would go unnoticed,
    // as the loop looks just at what is there.
    ASSERT_EQ(names.size(), 4u);
    for (const std::string &n : names) {
        const std::vector<uint8_t> got = ReadBytes(dir + "/" + n);
        // The length test comes before substr because a name shorter than the suffix would make
        // the unsigned start position wrap around and substr throw.
        if (n.rfind("00_h240_w320_", 0) == 0 && n.size() > 4 && n.substr(n.size() - 4) == ".yuv") {
            EXPECT_EQ(got, plane) << n;
        } else if (n.size() > 6 && n.substr(n.size() - 6) == ".patch") {
            EXPECT_EQ(got, std::vector<uint8_t>(plane.begin(), plane.begin() + 100)) << n;
        } else if (n.size() > 11 && n.substr(n.size() - 11) == ".floatPatch") {
            ASSERT_EQ(got.size(), floats.size() * 4) << n;
            // Compares bit patterns, since 0.0f and -0.0f are equal as floats but have different
            // bytes.
            EXPECT_EQ(std::memcmp(got.data(), floats.data(), got.size()), 0) << n;
        } else if (n.size() > 5 && n.substr(n.size() - 5) == ".reid") {
            ASSERT_EQ(got.size(), 12u) << n;
            EXPECT_EQ(std::memcmp(got.data(), floats.data(), got.size()), 0) << n;
        } else {
            ADD_FAILURE() << "unexpected dump " << n;
        }
    }
}

// Null paths, null data and zero sizes must be refused before a file is created, which the empty
// directory confirms. A missing directory is a separate failure with its own message.
TEST_F(DumpRootTest, BadParametersAndMissingDirectoriesFail)
{
    const std::string dir = MakeDir("ofMask");
    const uint8_t byte = 1;
    const float f = 1.0f;
    EXPECT_EQ(Vex::SaveBuffToFile(nullptr, &byte, 1, 1, 1), -1);
    EXPECT_EQ(Vex::SaveBuffToFile(dir.c_str(), nullptr, 1, 1, 1), -1);
    EXPECT_EQ(Vex::SaveBuffToFile(dir.c_str(), &byte, 1, 1, 0), -1);
    EXPECT_EQ(Vex::SaveBuffToFilePatch(dir.c_str(), &byte, 0), -1);
    EXPECT_EQ(Vex::SaveBuffToFileFloatPatch(dir.c_str(), nullptr, 1), -1);
    EXPECT_EQ(Vex::SaveBuffToFileFloat(nullptr, &f, 1), -1);
    EXPECT_TRUE(mLog.Has("SaveBuffToFile() Bad Parameter! n=(nil)"));
    EXPECT_TRUE(mLog.Has("SaveBuffToFileFloat() Bad Parameter!"));
    EXPECT_TRUE(std::filesystem::is_empty(dir));

    const std::string missing = Vex::DumpDir("CmnRgn");  // never created
    EXPECT_EQ(Vex::SaveBuffToFile(missing.c_str(), &byte, 2, 3, 1), -1);
    // The expected text stops before the running number, which depends on earlier dumps. It also
    // fixes the argument order: height 2 comes first, then width 3.
    EXPECT_TRUE(mLog.Has("SaveBuffToFile() Can't Open file: " + missing + "/00_h2_w3_")) << mLog.Text();
    EXPECT_EQ(Vex::SaveBuffToFilePatch(missing.c_str(), &byte, 1), -1);
    EXPECT_TRUE(mLog.Has("SaveBuffToFilePatch() Can't Open file: " + missing + "/00_"));
    EXPECT_FALSE(std::filesystem::exists(missing));
}

TEST_F(DumpRootTest, NamesThatDoNotFitFail)
{
    // The directory part alone is 190 characters plus a slash, and a name such as /00_h1_w1_0.yuv
    // adds 15 more. That makes 206 before the temporary root is counted, so the path cannot fit
    // into 200 bytes.
    const std::string longDir = mDir.path() + "/" + std::string(190, 'd');
    const uint8_t byte = 1;
    EXPECT_EQ(Vex::SaveBuffToFile(longDir.c_str(), &byte, 1, 1, 1), -1);
    EXPECT_TRUE(mLog.Has("SaveBuffToFile failed, ret = -1"));
    EXPECT_EQ(Vex::SaveBuffToFileFloatPatch(longDir.c_str(), reinterpret_cast<const float *>("abcd"), 1), -1);
    EXPECT_TRUE(mLog.Has("SaveBuffToFileFloatPatch() snprintf_s failed: size=200, real=-1"));
}

// ---- flow colour image

struct Ppm {
    // Keeps the closing newline, so the expected strings end in one too.
    std::string header;
    std::vector<uint8_t> pixels;
};

// Splits at the first newline, because later bytes with the value 10 are pixel data. A file
// without a newline gives an empty header and no pixels, which the callers' checks then report.
Ppm ReadPpm(const std::string &path)
{
    const std::vector<uint8_t> b = ReadBytes(path);
    Ppm p;
    // Header "P6 W H 255\n".
    auto nl = std::find(b.begin(), b.end(), '\n');
    if (nl == b.end()) {
        return p;
    }
    p.header.assign(b.begin(), nl + 1);
    p.pixels.assign(nl + 1, b.end());
    return p;
}

// Direction selects the hue, and length sets the saturation, which is full at 16 pixels. Half
// saturation lifts the other two channels to 255 * 0.5 = 127.5, cut to 127. Hue 90 lies halfway
// between yellow and green, which gives (127, 255, 0). Very long vectors darken instead: 120
// pixels give half brightness and 2047 give black.
TEST_F(DumpRootTest, FlowColourMapsDirectionToHueAndLengthToSaturation)
{
    struct Case {
        const char *name;
        int16_t u, v;  // sixteenths of a pixel
        uint8_t r, g, b;
    } const cases[] = {
        {"still: white", 0, 0, 255, 255, 255},
        {"+u, 16 px: red", 256, 0, 255, 0, 0},
        {"+u, 8 px: half saturated", 128, 0, 255, 127, 127},
        {"+v, 16 px: hue 90", 0, 256, 127, 255, 0},
        {"-v, 16 px: hue -90 wraps to 270", 0, -256, 127, 0, 255},
        {"-u, 16 px: hue 180 cyan", -256, 0, 0, 255, 255},
        {"+u, 120 px: value drops to 0.5", 1920, 0, 127, 0, 0},
        {"+u, 2047 px: value 0", 32752, 0, 0, 0, 0},
    };
    // Each case writes to the same path, so a writer that appended would leave more than 3 pixel
    // bytes. The content is a colour P6 image despite the .pgm suffix.
    const std::string path = mDir / "of.pgm";
    for (const Case &c : cases) {
        const int16_t flow[2] = {c.u, c.v};
        ASSERT_EQ(Vex::writeFlowColor(path.c_str(), flow, 1, 1, 0), 0) << c.name;
        const Ppm p = ReadPpm(path);
        EXPECT_EQ(p.header, "P6 1 1 255\n") << c.name;
        ASSERT_EQ(p.pixels.size(), 3u) << c.name;
        EXPECT_EQ(p.pixels, (std::vector<uint8_t>{c.r, c.g, c.b})) << c.name;
    }
}

TEST_F(DumpRootTest, FlowColourLayoutsAndFailures)
{
    // 3 x 2 field, interleaved and the same field planar.
    const int16_t interleaved[] = {0, 0, 256, 0, 0, 256, -256, 0, 0, -256, 128, 128};
    int16_t planar[12];
    // The last argument of writeFlowColor selects the layout: 0 means u and v alternate, 1 means
    // all u values come first and then all v values. Both must give the same picture.
    for (int k = 0; k < 6; ++k) {
        planar[k] = interleaved[2 * k];
        planar[6 + k] = interleaved[2 * k + 1];
    }
    const std::string a = mDir / "a.pgm", b = mDir / "b.pgm";
    ASSERT_EQ(Vex::writeFlowColor(a.c_str(), interleaved, 3, 2, 0), 0);
    ASSERT_EQ(Vex::writeFlowColor(b.c_str(), planar, 3, 2, 1), 0);
    const Ppm pa = ReadPpm(a);
    EXPECT_EQ(pa.header, "P6 3 2 255\n");
    ASSERT_EQ(pa.pixels.size(), 18u);
    EXPECT_EQ(pa.pixels, ReadPpm(b).pixels);
    // The first two vectors are (0, 0) and (256, 0), so the picture starts with a white pixel
    // followed by a red one. This ties pixel order to input order.
    EXPECT_EQ(std::vector<uint8_t>(pa.pixels.begin(), pa.pixels.begin() + 6),
              (std::vector<uint8_t>{255, 255, 255, 255, 0, 0}));

    EXPECT_EQ(Vex::writeFlowColor(nullptr, interleaved, 3, 2, 0), 1);
    EXPECT_EQ(Vex::writeFlowColor(a.c_str(), nullptr, 3, 2, 0), 1);
    const std::string c = mDir / "c.pgm";
    // Layout 2 does not exist and must be refused before the file is opened, so that no empty file
    // stays behind.
    EXPECT_EQ(Vex::writeFlowColor(c.c_str(), interleaved, 3, 2, 2), 1);
    EXPECT_FALSE(std::filesystem::exists(c));
    // In 64-bit arithmetic this width times this height wraps around to 1, so a size check on the
    // plain product would take the field for a single pixel.
    EXPECT_EQ(Vex::writeFlowColor(c.c_str(), interleaved, UINT64_MAX, UINT64_MAX, 0), 1);

    // This failure is reported on standard output and not in the log. The capture has to end
    // before the checks, or their own messages would be swallowed.
    testing::internal::CaptureStdout();
    const int rc = Vex::writeFlowColor((mDir / "no/dir/of.pgm").c_str(), interleaved, 3, 2, 0);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, 1);
    EXPECT_NE(out.find("\033[1;31m[EVA SCODE ERROR  ]\033[0m"), std::string::npos) << out;
    EXPECT_NE(out.find("writeFlowColor(): Unable to open file.\n"), std::string::npos) << out;
}

// ---- drawing

// A frame with guard bytes on both sides; the guards must survive any draw.
struct Frame {
    Frame(int stride, int height)
        : stride(stride), height(height), bytes(static_cast<size_t>(stride) * height * 3 / 2),
          storage(bytes + 2 * kGuard, kFill)
    {
    }
    // Row and column offsets count from here, past the leading guard. The drawing functions
    // receive this pointer and know nothing of the guards.
    uint8_t *data() { return storage.data() + kGuard; }
    uint8_t Y(int r, int c) const { return storage[kGuard + r * stride + c]; }
    // Chroma follows the luma plane with the same stride, as one U, V pair for each 2x2 block of
    // pixels. In a 12x10 frame, pixel (1, 1) has its U at offset 120 and its V at 121.
    uint8_t U(int r, int c) const { return storage[kGuard + height * stride + (r / 2) * stride + 2 * (c / 2)]; }
    uint8_t V(int r, int c) const { return storage[kGuard + height * stride + (r / 2) * stride + 2 * (c / 2) + 1]; }
    bool GuardsIntact() const
    {
        for (size_t i = 0; i < kGuard; ++i) {
            if (storage[i] != kFill || storage[kGuard + bytes + i] != kFill) {
                return false;
            }
        }
        return true;
    }
    // Luma as rows of '#' (painted) and '.'.
    std::string LumaPicture() const
    {
        std::string s;
        for (int r = 0; r < height; ++r) {
            for (int c = 0; c < stride; ++c) {
                // A colour whose luma is 165, the fill value, would look unpainted. The colours
                // used with pictures give 105, 149 and 255.
                s += Y(r, c) == kFill ? '.' : '#';
            }
            s += '\n';
        }
        return s;
    }

    static constexpr size_t kGuard = 64;
    static constexpr uint8_t kFill = 0xA5;
    // Members are initialised in this order, and storage is sized from bytes, so bytes must stay
    // ahead of it.
    int stride, height;
    size_t bytes;
    std::vector<uint8_t> storage;
};

TEST(DrawRectangle, OutlineIsThreeThickTopLeftAndTwoBottomRight)
{
    Frame f(12, 10);
    // The arguments are x, y, width and height, so columns 1 to 9 and rows 1 to 8 are covered. The
    // left bar takes columns 1 to 3 and the right bar columns 8 and 9.
    Vex::DrawRectangle(f.data(), f.stride, f.height, 1, 1, 9, 8, 255, 0, 255);
    EXPECT_EQ(f.LumaPicture(),
              "............\n"
              ".#########..\n"
              ".#########..\n"
              ".#########..\n"
              ".###....##..\n"
              ".###....##..\n"
              ".###....##..\n"
              ".#########..\n"
              ".#########..\n"
              "............\n");
    EXPECT_EQ(f.Y(1, 1), 105);
    EXPECT_EQ(f.U(1, 1), 212);
    EXPECT_EQ(f.V(1, 1), 234);
    EXPECT_TRUE(f.GuardsIntact());
}

TEST(DrawRectangle, NarrowRectangleFillsItsMiddleRows)
{
    Frame f(8, 8);
    // A width of 4 is less than the 3 + 2 columns of the two side bars. They overlap in column 4,
    // and no gap is left in the middle.
    Vex::DrawRectangle(f.data(), f.stride, f.height, 2, 0, 4, 8, 0, 255, 0);
    EXPECT_EQ(f.LumaPicture(), std::string(8 * 0, ' ') + "..####..\n..####..\n..####..\n..####..\n"
                                                          "..####..\n..####..\n..####..\n..####..\n");
    EXPECT_EQ(f.Y(4, 3), 149);  // 0.587 * 255
    EXPECT_EQ(f.U(4, 3), 43);
    EXPECT_EQ(f.V(4, 3), 21);
}

// Fractions are dropped, not rounded: green has a luma of 149.685 and must give 149. Greys such as
// black and white keep both chroma values at the neutral 128.
TEST(DrawRectangle, ColourConversionTruncates)
{
    struct Case {
        int r, g, b;
        uint8_t y, u, v;
    } const cases[] = {
        {255, 0, 255, 105, 212, 234},
        {0, 255, 0, 149, 43, 21},
        {0, 0, 0, 0, 128, 128},
        {255, 255, 255, 255, 128, 128},
        {300, -5, 255, 105, 212, 234},  // clamped to (255, 0, 255)
    };
    for (const Case &c : cases) {
        Frame f(4, 4);
        // DrawPoint takes x before y, whereas the accessors below take the row first, so point (1,
        // 2) is read back at (2, 1).
        Vex::DrawPoint(f.data(), f.stride, f.height, 1, 2, c.r, c.g, c.b);
        EXPECT_EQ(f.Y(2, 1), c.y) << c.r << "," << c.g << "," << c.b;
        EXPECT_EQ(f.U(2, 1), c.u) << c.r << "," << c.g << "," << c.b;
        EXPECT_EQ(f.V(2, 1), c.v) << c.r << "," << c.g << "," << c.b;
    }
}

// Regression: rectangles and points partly or wholly outside the frame used
// to be written outside the caller's buffer.
TEST(DrawRectangle, ClipsToTheFrameAndNeverWritesOutsideIt)
{
    struct Case {
        const char *name;
        // The edges must be computed in more than 32 bits, since INT_MAX - 1 plus INT_MAX does not
        // fit an int. Starting at INT_MIN with width INT_MAX, the rectangle ends at column -2, so
        // it lies wholly to the left of the frame and paints nothing.
        int x, y, w, h;
        const char *picture;  // expected luma of a 6 x 5 frame
    } const cases[] = {
        {"left and top outside", -2, -2, 5, 5,
         "###...\n###...\n###...\n......\n......\n"},
        {"right and bottom outside", 3, 2, 10, 10,
         "......\n......\n...###\n...###\n...###\n"},
        {"wholly outside", 10, 10, 4, 4, "......\n......\n......\n......\n......\n"},
        {"huge", INT_MAX - 1, INT_MAX - 1, INT_MAX, INT_MAX, "......\n......\n......\n......\n......\n"},
        {"covering everything", INT_MIN, INT_MIN, INT_MAX, INT_MAX, "......\n......\n......\n......\n......\n"},
        {"zero width", 1, 1, 0, 3, "......\n......\n......\n......\n......\n"},
    };
    for (const Case &c : cases) {
        Frame f(6, 5);
        Vex::DrawRectangle(f.data(), f.stride, f.height, c.x, c.y, c.w, c.h, 255, 255, 255);
        EXPECT_EQ(f.LumaPicture(), c.picture) << c.name;
        EXPECT_TRUE(f.GuardsIntact()) << c.name;
    }

    // An odd number of rows: the last chroma row is cut by the frame size.
    Frame odd(6, 5);
    // The frame has 45 bytes: 30 of luma and 15 of chroma, or two and a half chroma rows. In the
    // last one, the U for column 2 is at offset 44, but its V would be at 45, the first guard
    // byte.
    Vex::DrawRectangle(odd.data(), odd.stride, odd.height, 0, 0, 6, 5, 1, 2, 3);
    EXPECT_TRUE(odd.GuardsIntact());
    for (int x : {-1, 6, 100}) {
        for (int y : {-1, 5, 100}) {
            Frame p(6, 5);
            Vex::DrawPoint(p.data(), p.stride, p.height, x, y, 0, 0, 0);
            // Comparing the whole storage with a fresh frame also catches a point that wraps into
            // a neighbouring row, which the guards alone would miss.
            EXPECT_EQ(p.storage, Frame(6, 5).storage) << x << "," << y;
        }
    }
    Frame corner(7, 5);
    // The last pixel has its luma at offset 34, inside the 52 bytes of this frame, but its chroma
    // pair would be at 55 and 56. The luma must be painted and the chroma left out.
    Vex::DrawPoint(corner.data(), corner.stride, corner.height, 6, 4, 0, 0, 0);
    EXPECT_EQ(corner.Y(4, 6), 0);
    EXPECT_TRUE(corner.GuardsIntact());
    // A null buffer, a zero stride and a negative height must each return without drawing.
    Vex::DrawRectangle(nullptr, 6, 5, 0, 0, 3, 3, 0, 0, 0);
    Vex::DrawRectangle(corner.data(), 0, 5, 0, 0, 3, 3, 0, 0, 0);
    Vex::DrawRectangle(corner.data(), 7, -1, 0, 0, 3, 3, 0, 0, 0);
    EXPECT_TRUE(corner.GuardsIntact());
}

TEST(DrawRectangle, BufferSmallerThanItsGeometryIsNeverOverrun)
{
    // A 480 x 480 frame drawn with a 512 stride, as the draw dump does, in a
    // buffer only sized for stride 480.
    const int stride = 512, height = 480;
    const uint64_t realBytes = 480ull * 480 * 3 / 2;
    std::vector<uint8_t> buf(realBytes + Frame::kGuard, Frame::kFill);
    // This overload also takes the real buffer size. The geometry asks for 512 * 480 * 3 / 2 =
    // 368640 bytes, but there are 345600, so the luma plane fits and the end of the chroma plane
    // does not.
    Vex::DrawRectangle(buf.data(), realBytes, stride, height, 0, 0, 512, 480, 255, 0, 255);
    Vex::DrawPoint(buf.data(), realBytes, stride, height, 511, 479, 255, 0, 255);
    for (size_t i = realBytes; i < buf.size(); ++i) {
        ASSERT_EQ(buf[i], Frame::kFill) << "byte " << i << " beyond the buffer was written";
    }
    // Shows that the rectangle was in fact drawn, as skipping an undersized buffer altogether
    // would also pass the loop above.
    EXPECT_EQ(buf[0], 105);
}

// ---- file operations

TEST(FileIO, IsRelativePathRefusesDotSegmentsOnly)
{
    LogCapture log;
    // The refused paths other than null contain a dot directly followed by a slash. So data/x
    // passes although it is relative, /data/.. passes because no slash follows, and /data/x./y is
    // refused although its dot merely ends a name.
    struct Case {
        const char *path;
        bool refused;
    } const cases[] = {
        {"/data/x", false},      {"data/x", false},    {"/data/.hidden", false}, {"/data/x.", false},
        {"/data/./x", true},     {"a/../b", true},     {"./x", true},            {"../x", true},
        {"/data/x./y", true},    {"/data/..", false},  {nullptr, true},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Vex::IsRelativePath(c.path), c.refused) << (c.path ? c.path : "(null)");
    }
    EXPECT_TRUE(log.Has("it is not absulate path"));
}

// With the property off, WriteFile reports RC_OK and creates nothing, so the return code alone
// does not prove that a file exists.
TEST(FileIO, WriteFileIsOffWithoutTheDumpFileProperty)
{
    TempDir dir;
    LogCapture log;
    const std::string path = dir / "out.bin";
    const char data[] = "abc";
    EXPECT_EQ(Vex::WriteFile(path.c_str(), data, 3), RC_OK);
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_TRUE(log.Has("dump file disable"));
}

TEST(FileIO, ReadFileValidityAndSize)
{
    TempDir dir;
    LogCapture log;
    const std::string path = dir / "in.bin";
    qomod_test::WriteText(path, "0123456789");

    char buf[16] = {};
    EXPECT_EQ(Vex::ReadFile(path.c_str(), buf, 10), RC_OK);
    EXPECT_EQ(std::string(buf, 10), "0123456789");
    // One byte more than the file holds counts as a failure, even though 10 bytes were read. The
    // 16-byte buffer has room for the larger request.
    EXPECT_EQ(Vex::ReadFile(path.c_str(), buf, 11), RC_RWFailed);
    EXPECT_TRUE(log.Has("read file Error:" + path + "! size = 11, read = 10"));
    EXPECT_EQ(Vex::ReadFile((dir / "none").c_str(), buf, 1), RC_OpenFailed);
    EXPECT_TRUE(log.Has("open file Error:" + (dir / "none") + "!"));
    // The file exists, but the dot segment gets the path refused, with the same code as a file
    // that cannot be opened. The log message tells the two apart.
    EXPECT_EQ(Vex::ReadFile((dir.path() + "/./in.bin").c_str(), buf, 1), RC_OpenFailed);
    EXPECT_TRUE(log.Has("file " + dir.path() + "/./in.bin is Relative path"));
    EXPECT_EQ(Vex::ReadFile(nullptr, buf, 1), RC_OpenFailed);
    EXPECT_EQ(Vex::ReadFile(path.c_str(), nullptr, 4), RC_NullPointer);

    EXPECT_TRUE(Vex::IsFileValid(path.c_str()));
    EXPECT_FALSE(Vex::IsFileValid((dir / "none").c_str()));
    EXPECT_TRUE(log.Has("file " + (dir / "none") + " not exist!"));
    EXPECT_FALSE(Vex::IsFileValid((dir.path() + "/../x").c_str()));
    EXPECT_FALSE(Vex::IsFileValid(nullptr));

    EXPECT_EQ(Vex::GetFileSize(path.c_str()), 10u);
    // A missing file and a null path both give 0, so the size alone cannot distinguish them from
    // an empty file.
    EXPECT_EQ(Vex::GetFileSize((dir / "none").c_str()), 0u);
    EXPECT_EQ(Vex::GetFileSize(nullptr), 0u);
}

} // namespace
