/* A C client of the installed package: the exported functions as a camera
 * service would call them.
 *   qomod_client bypass          (run with vendor.camera.vex.mod.bypass=1)
 *   qomod_client full <config>   the real pipeline on a few synthetic frames
 */
#include <qomod/QoMod.h>

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

/* Returns 1 from the function it sits in, so it fits only functions with an int result. RunFrames
   hands that 1 to main, which then returns 1 as well. */
#define CHECK(cond)                                                   \
    do {                                                              \
        if (!(cond)) {                                                \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
            return 1;                                                 \
        }                                                             \
    } while (0)

enum { W = 640, H = 480 };

static unsigned char gFrame[W * H * 3 / 2];
/* Two values for each cell of a 320x240 grid. The program itself writes only gFrame, so flow,
   confidence and depth go in as zeros. */
static int16_t gFlow[(W / 2) * (H / 2) * 2];
static unsigned char gConfidence[(W / 2) * (H / 2)];
static unsigned char gDepth[W * H];

/* Each step moves the 16-pixel checkerboard one pixel left and the grey square four pixels right.
   The strict comparisons make the square 59 pixels wide: columns 201 to 259 at shift 0, 205 to 263
   at shift 1. */
static void Render(int shift)
{
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            int v = ((x + shift) / 16 + y / 16) % 2 ? 200 : 40;
            if (x > 200 + 4 * shift && x < 260 + 4 * shift && y > 200 && y < 260) {
                v = 128;
            }
            gFrame[y * W + x] = (unsigned char)v;
        }
    }
    memset(gFrame + W * H, 128, W * H / 2);
}

/* Gives 0 when all frames pass, 1 from the first failed CHECK. Frames count from 0 on each call,
   so the run after a reset replays the same pictures. */
static int RunFrames(void *handle, MotionObjDetAlgoProcessParam *param, int frames)
{
    for (int i = 0; i < frames; ++i) {
        Render(i);
        memset(&param->output, 0, sizeof(param->output));
        CHECK(MotionObjDetAlgoProcess(handle, param, sizeof(*param)) == RC_OK);
        CHECK(param->output.objNum >= 0 && param->output.objNum <= MOTION_OBJ_MAX_NUM);
        CHECK(param->output.valid == 0 || param->output.valid == 1);
        printf("frame %d: valid %d, %d objects\n", i, param->output.valid, param->output.objNum);
    }
    return 0;
}

int main(int argc, char **argv)
{
    const char *mode = argc > 1 ? argv[1] : "bypass";
    CHECK(strcmp(MotionObjDetAlgoGetVersion(), "QoMod V1.0.0") == 0);
    /* Pins the record sizes a C caller sees. A size is a multiple of the type's alignment and 577
       is odd, so the process record has to be packed to byte alignment. */
    CHECK(sizeof(MotionObjDetAlgoInitParam) == 80 && sizeof(MotionObjDetAlgoProcessParam) == 577);

    unsigned char allocator[32] = {0};
    MotionObjDetAlgoInitParam init;
    memset(&init, 0, sizeof(init));
    /* The fallback path is never passed on: bypass hands over no init record, and full requires
       the second argument. */
    init.configPath = argc > 2 ? argv[2] : "/nonexistent.xml";
    init.pAllocator = allocator;

    MotionObjDetImage img;
    memset(&img, 0, sizeof(img));
    img.data = gFrame;
    img.size = sizeof(gFrame);
    img.capacity = sizeof(gFrame);
    img.width = W;
    img.height = H;
    img.strideWidth = W;
    img.strideHeight = H;
    MotionObjDetFlow of = {gFlow, gConfidence, H / 2, W / 2, W / 2};
    MotionObjDetDepth depth = {gDepth, 0};
    MotionObjDetAlgoProcessParam param;
    memset(&param, 0, sizeof(param));
    param.input.img = &img;
    param.input.of = &of;
    param.depth = &depth;
    param.cameraState = 1;
    param.zoomRatio = 1.0f;

    void *handle = NULL;
    if (strcmp(mode, "bypass") == 0) {
        CHECK(MotionObjDetAlgoInit(&handle, NULL, 0) == RC_OK);
        CHECK(handle != NULL);
        CHECK(MotionObjDetAlgoProcess(handle, &param, sizeof(param)) == RC_OK);
        CHECK(param.output.valid == 1 && param.output.objNum == 1);
        /* Render has not run in this mode, so this exact box is expected for an all-zero frame. */
        CHECK(param.output.obj[0].xmin == 160 && param.output.obj[0].ymin == 120);
        CHECK(param.output.obj[0].xmax == 380 && param.output.obj[0].ymax == 360);
        CHECK(param.output.obj[0].norm == 5.0f);
        CHECK(MotionObjDetAlgoReset(handle) == RC_OK);
        CHECK(MotionObjDetAlgoDeinit(&handle) == RC_OK);
        CHECK(handle == NULL);
    } else if (strcmp(mode, "full") == 0 && argc > 2) {
        /* One byte short, 79 instead of 80, has to be refused before the real call reuses the same
           handle variable. */
        CHECK(MotionObjDetAlgoInit(&handle, &init, sizeof(init) - 1) == RC_InvalidArgument);
        CHECK(MotionObjDetAlgoInit(&handle, &init, sizeof(init)) == RC_OK);
        CHECK(handle != NULL);
        if (RunFrames(handle, &param, 4) != 0) {
            return 1;
        }
        CHECK(MotionObjDetAlgoReset(handle) == RC_OK);
        if (RunFrames(handle, &param, 2) != 0) {
            return 1;
        }
        CHECK(MotionObjDetAlgoDeinit(&handle) == RC_OK);
        CHECK(handle == NULL);
    } else {
        /* A full run without a config path lands here too. Exit code 2 keeps misuse apart from a
           failed check, which gives 1. */
        fprintf(stderr, "usage: %s bypass | full <config>\n", argv[0]);
        return 2;
    }
    printf("qomod_client %s: ok\n", mode);
    return 0;
}
