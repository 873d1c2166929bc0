// Readers, writers, scoring and scene rendering of the command-line tools.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "Detections.h"
#include "Json.h"
#include "Scene.h"
#include "Scoring.h"
#include "VideoSource.h"
#include "Y4m.h"

using namespace qomod_tools;

namespace {

std::string TempPath(const std::string &name)
{
    return ::testing::TempDir() + "qomod_toolkit_" + name;
}

// Replaces an existing file. Binary mode keeps each '\n' as a single byte, which the Y4M header
// and FRAME lines rely on.
void WriteText(const std::string &path, const std::string &text)
{
    // The temporary stream ends with this statement, so the file is flushed and closed before a
    // reader opens it.
    std::ofstream(path, std::ios::binary) << text;
}

} // namespace

TEST(Y4m, RoundTripKeepsEveryByte)
{
    Nv12Frame frame;
    frame.Allocate(8, 6);
    for (size_t i = 0; i < frame.data.size(); ++i) {
        // 37 is odd, so the values repeat only after 256 bytes. An 8 x 6 frame at 4:2:0 needs 8 x
        // 6 x 3 / 2 = 72 bytes, so they all differ and a shifted or swapped byte shows up.
        frame.data[i] = static_cast<uint8_t>(i * 37 + 11);
    }
    const std::string path = TempPath("rt.y4m");
    std::string error;
    Y4mWriter w;
    ASSERT_TRUE(w.Open(path, 8, 6, 25, 1, error)) << error;
    ASSERT_TRUE(w.Write(frame));
    ASSERT_TRUE(w.Write(frame));
    // Closed before the reader opens the path, so that it sees the complete file.
    w.Close();

    Y4mReader r;
    ASSERT_TRUE(r.Open(path, error)) << error;
    EXPECT_EQ(r.Header().width, 8);
    EXPECT_EQ(r.Header().fpsNum, 25);
    Nv12Frame back;
    for (int k = 0; k < 2; ++k) {
        ASSERT_TRUE(r.Next(back, error)) << error;
        EXPECT_EQ(back.data, frame.data);
    }
    // Next returns false both at the end of the stream and on a failure; only the error text tells
    // them apart. The truncated-frame test checks the other side of this rule.
    EXPECT_FALSE(r.Next(back, error));
    EXPECT_TRUE(error.empty()) << "a clean end of stream is not an error";
}

// The accepted rows show that the rate, interlace, aspect and colour tags may be left out. The
// others fail on 4:2:2 colour, an odd, zero, negative or huge width, or a wrong magic word. Width
// 641 cannot work with 4:2:0, where chroma has half the luma width.
TEST(Y4m, RejectsHeadersItCannotRead)
{
    struct Case {
        const char *header;
        bool ok;
    } cases[] = {
        {"YUV4MPEG2 W640 H480 F30:1 Ip A1:1 C420jpeg", true},
        {"YUV4MPEG2 W640 H480", true},
        {"YUV4MPEG2 W640 H480 C422", false},
        {"YUV4MPEG2 W641 H480 C420", false},
        {"YUV4MPEG2 W0 H480", false},
        {"YUV4MPEG2 W-8 H480", false},
        {"YUV4MPEG2 W99999999 H480", false},
        {"MPEG2 W640 H480", false},
    };
    for (const auto &c : cases) {
        Y4mHeader h;
        std::string error;
        EXPECT_EQ(ParseY4mHeader(c.header, h, error), c.ok) << c.header;
    }
}

TEST(Y4m, TruncatedFrameIsAnError)
{
    const std::string path = TempPath("short.y4m");
    // A 4 x 4 frame at 4:2:0 needs 16 luma and 8 chroma bytes, 24 in all, but only 10 follow the
    // FRAME line. The header itself is valid, so Open succeeds and the failure comes from Next.
    WriteText(path, std::string("YUV4MPEG2 W4 H4 C420\nFRAME\n") + std::string(10, 'x'));
    Y4mReader r;
    std::string error;
    ASSERT_TRUE(r.Open(path, error));
    Nv12Frame f;
    EXPECT_FALSE(r.Next(f, error));
    EXPECT_FALSE(error.empty());
}

// Frame numbers count from 1 in the text and from 0 in the result: 3 becomes 2, and 0 is refused.
// The width is the fifth column, 30 in both accepted rows.
TEST(MotCsv, ParsesRowsAndRejectsBadOnes)
{
    struct Case {
        const char *line;
        bool ok;
        int frame0;
        double w;
        bool velocity;
    } cases[] = {
        {"1,-1,10,20,30,40,1,-1,-1,-1", true, 0, 30, false},
        {"3,2,10.5,20,30,40,1,1,1,2.5,-1", true, 2, 30, true},
        {"0,1,10,20,30,40", false, 0, 0, false},
        {"2,1,10,20,-3,40", false, 0, 0, false},
        {"2,1,10,20", false, 0, 0, false},
        {"2,1,x,20,30,40", false, 0, 0, false},
        // Found by fuzzing: values that do not fit the record's integers.
        {"1,1e10,10,20,30,40", false, 0, 0, false},
        {"nan,1,10,20,30,40", false, 0, 0, false},
        {"1,1,inf,20,30,40", false, 0, 0, false},
    };
    for (const auto &c : cases) {
        int frame0 = -1;
        Box b;
        ASSERT_EQ(ParseMotLine(c.line, frame0, b), c.ok) << c.line;
        // For rejected rows the expected frame, width and velocity are only fillers and are not
        // checked.
        if (c.ok) {
            EXPECT_EQ(frame0, c.frame0) << c.line;
            EXPECT_DOUBLE_EQ(b.w, c.w) << c.line;
            EXPECT_EQ(b.hasVelocity, c.velocity) << c.line;
        }
    }
}

TEST(JsonLines, ReadsRunnerRecordsWithInclusiveBounds)
{
    int frame = 0, valid = 0;
    std::vector<Box> boxes;
    std::string error;
    ASSERT_TRUE(ParseJsonLine(R"({"frame": 7, "valid": 1, "objects": [{"xmin": 10, "ymin": 20, "xmax": 19, )"
                              R"("ymax": 29, "vx": 1.5, "vy": -2, "norm": 2.5}]})",
                              frame, valid, boxes, error))
        << error;
    EXPECT_EQ(frame, 7);
    EXPECT_EQ(valid, 1);
    ASSERT_EQ(boxes.size(), 1u);
    // Both bounds belong to the box, so the width is 19 - 10 + 1 = 10.
    EXPECT_DOUBLE_EQ(boxes[0].w, 10);
    EXPECT_DOUBLE_EQ(boxes[0].vy, -2);

    // Among these are a record without a frame, an object with a single bound, an array that is
    // cut off, text after the closing brace and a negative frame.
    const char *bad[] = {
        R"({"valid": 1, "objects": []})",
        R"({"frame": 1, "objects": [{"xmin": 1}]})",
        R"({"frame": 1, "objects": [)",
        R"({"frame": 1} trailing)",
        R"({"frame": -4})",
        "",
    };
    for (const char *line : bad) {
        EXPECT_FALSE(ParseJsonLine(line, frame, valid, boxes, error)) << line;
    }
}

TEST(Json, ParsesNestedValuesAndRefusesDeepNesting)
{
    JsonValue v;
    std::string error;
    ASSERT_TRUE(ParseJson(R"({"a": [1, 2.5, {"b": "x\"y"}], "t": true, "n": null})", v, error)) << error;
    // Has to stop the test on null, because the lines below dereference the result of Get.
    ASSERT_NE(v.Get("a"), nullptr);
    EXPECT_EQ(v.Get("a")->a.size(), 3u);
    EXPECT_EQ(v.Get("a")->a[2].Get("b")->s, "x\"y");
    EXPECT_TRUE(v.Get("t")->b);
    // The 200 brackets are balanced and thus well-formed JSON, so the refusal must come from a
    // limit on depth.
    EXPECT_FALSE(ParseJson(std::string(200, '[') + std::string(200, ']'), v, error));
    EXPECT_FALSE(ParseJson("{\"a\": 1,}", v, error));
}

TEST(Scoring, CountsOneToOneMatchesPerThreshold)
{
    // Truth: two boxes. Predictions: one exact, one shifted by half its
    // width (IoU 1/3), one far away.
    FrameBoxes truth, pred;
    truth[1] = {Box{0, 0, 10, 10, 1, 0, true}, Box{100, 100, 20, 20, 0, 0, true}};
    pred[1] = {Box{0, 0, 10, 10, 1.5, 0, true}, Box{110, 100, 20, 20, 0, 0, true}, Box{300, 300, 5, 5}};
    // Two predictions on one truth box: only one can match.
    truth[2] = {Box{0, 0, 10, 10}};
    pred[2] = {Box{0, 0, 10, 10}, Box{1, 0, 10, 10}};
    Score s = ScoreDetections(truth, pred, {0.5, 0.3}, 1, 2, 2);
    ASSERT_EQ(s.thresholds.size(), 2u);
    // At 0.5 one box matches in each frame. That leaves 5 predictions - 2 = 3 false positives and
    // 3 truth boxes - 2 = 1 missed.
    EXPECT_EQ(s.thresholds[0].truePositives, 2);
    EXPECT_EQ(s.thresholds[0].falsePositives, 3);
    EXPECT_EQ(s.thresholds[0].falseNegatives, 1);
    // At 0.3 the shifted box matches as well: the overlap is 10 x 20 = 200 and the union 400 + 400
    // - 200 = 600.
    EXPECT_EQ(s.thresholds[1].truePositives, 3);
    EXPECT_EQ(s.thresholds[1].falseNegatives, 0);
    // The boxes of frame 2 are given no velocity, so the pairs are the two of frame 1, including
    // the one that matches only at 0.3. Their errors, 0.5 and 0, average 0.25.
    EXPECT_EQ(s.velocityPairs, 2);
    EXPECT_NEAR(s.velocityErrorMean, 0.25, 1e-9);
}

// The sizes are wider and narrower than 4:3, equal to the detector frame and smaller than it. Each
// must map to 640 x 480 without reaching outside the input; 1e-6 allows for rounding.
TEST(FrameMapper, CoversTheDetectorFrameAndMapsBack)
{
    struct Case {
        int w, h;
    } cases[] = {{1280, 720}, {640, 480}, {320, 240}, {720, 1280}, {1920, 1080}};
    for (const auto &c : cases) {
        FrameMapper m(c.w, c.h);
        // Detector corners land inside the input, and the mapping is monotone.
        EXPECT_GE(m.ToInputX(0), 0.0) << c.w;
        EXPECT_LE(m.ToInputX(640), c.w + 1e-6) << c.w;
        EXPECT_GE(m.ToInputY(0), 0.0) << c.h;
        EXPECT_LE(m.ToInputY(480), c.h + 1e-6) << c.h;
        Nv12Frame in, out;
        in.Allocate(c.w, c.h);
        ASSERT_TRUE(m.Map(in, out));
        EXPECT_EQ(out.width, 640);
        EXPECT_EQ(out.height, 480);
    }
    FrameMapper wide(1280, 720);
    // The larger of 640 / 1280 = 0.5 and 480 / 720 = 0.667 is used, so the height fits exactly.
    // The scaled width is about 853, of which the middle 640 are kept.
    EXPECT_NEAR(wide.Scale(), 480.0 / 720.0, 1e-9);
    EXPECT_NEAR(wide.ToInputX(320), 640.0, 1.0) << "the centre maps to the centre";
}

TEST(Scene, RendersDeterministicallyWithTruthInsideTheFrame)
{
    for (const auto &name : ScenePresetNames()) {
        SceneParams p;
        ASSERT_TRUE(ScenePreset(name, p));
        p.frames = 12;
        SceneRenderer a, b;
        std::string error;
        ASSERT_TRUE(a.Init(p, error)) << error;
        ASSERT_TRUE(b.Init(p, error)) << error;
        Nv12Frame fa, fb;
        // Two renderers set up separately must agree byte for byte, so any noise has to follow
        // from the parameters alone. Frame 11 is the last of the 12 and is drawn without drawing
        // the earlier ones.
        a.Render(11, fa);
        b.Render(11, fb);
        EXPECT_EQ(fa.data, fb.data) << name;
        for (const auto &box : a.Truth(11)) {
            EXPECT_GE(box.x, 0) << name;
            EXPECT_LE(box.x + box.w, 640) << name;
            EXPECT_GE(box.y, 0) << name;
            EXPECT_LE(box.y + box.h, 480) << name;
        }
    }
}

TEST(Scene, TruthBoxHoldsTheObjectAndItsVelocityAgainstTheBackground)
{
    SceneParams p;
    ASSERT_TRUE(ScenePreset("static", p));
    // Noise would change pixels all over the frame, and the count outside the object could not be
    // exactly zero.
    p.noiseSigma = 0;
    p.brightnessFrame = -1;
    p.objects = {{200, 200, 3, -2, 40, 40}};
    SceneRenderer s;
    std::string error;
    ASSERT_TRUE(s.Init(p, error)) << error;
    auto truth = s.Truth(5);
    ASSERT_EQ(truth.size(), 1u);
    // Start plus five steps of motion: 200 + 5 x 3 = 215 and 200 + 5 x (-2) = 190.
    EXPECT_NEAR(truth[0].x, 215, 1e-6);
    EXPECT_NEAR(truth[0].y, 190, 1e-6);
    EXPECT_NEAR(truth[0].vx, 3, 1e-9);
    EXPECT_NEAR(truth[0].vy, -2, 1e-9);
    // The pixels inside the box move between frames 5 and 6; those far from
    // it do not (static camera, no noise).
    Nv12Frame f5, f6;
    s.Render(5, f5);
    s.Render(6, f6);
    int changedInside = 0, changedOutside = 0;
    for (int y = 0; y < 480; ++y) {
        for (int x = 0; x < 640; ++x) {
            // The window holds the 40 x 40 box in both frames, x from 215 to 258 and y from 188 to
            // 230, with at least 10 pixels to spare on each side.
            const bool near = x >= 200 && x < 270 && y >= 170 && y < 240;
            const bool diff = f5.Luma()[y * 640 + x] != f6.Luma()[y * 640 + x];
            (near ? changedInside : changedOutside) += diff ? 1 : 0;
        }
    }
    // The bound is far below the box's 1600 pixels, since a pixel can keep its luma value when the
    // object moves by only a few pixels.
    EXPECT_GT(changedInside, 200);
    EXPECT_EQ(changedOutside, 0);
}
