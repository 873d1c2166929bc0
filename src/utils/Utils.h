#pragma once

// Image utilities of the pipeline: mask morphology, grey histograms,
// connected regions and boxes, flow-to-grey conversion, 2x2 downsampling,
// region growing and point lists, and the per-pixel passes of the motion
// extraction stage. Every operation is a static member of QOCF::Utils and
// logs under the module tag "Utils".

#include <cstddef>
#include <cstdint>
#include <map>
#include <utility>
#include <vector>

#include "qomod/QoMod.h"

namespace QOCF {

// Grey range (lower, upper) -> pixel count. std::pair's operator< orders by
// lower first, then by upper, with plain float comparisons.
using GrayHistogram = std::map<std::pair<float, float>, int32_t>;

// One entry of a sorted histogram (12 bytes).
struct HistogramBin {
    int32_t count;
    float lower;
    float upper;
};
static_assert(sizeof(HistogramBin) == 12, "HistogramBin is 12 bytes");

// The content of a GrayHistogram as a table: the count of every grey level,
// the smallest and the largest level present, and the width of every entry's
// range. Entry v of the map is (v, v + width) -> counts[v] for v in
// minVal .. maxVal.
struct GrayLevelTable {
    int32_t counts[256];
    int32_t minVal;
    int32_t maxVal;
    float width;
};

// The extent of one list of points: how many there are and their smallest
// and largest row and column (INT32_MAX / INT32_MIN for an empty list).
struct DomainExtent {
    int32_t count;
    int32_t rowMin;
    int32_t rowMax;
    int32_t colMin;
    int32_t colMax;
};

// A pixel position.
struct DomainPoint {
    int32_t row;
    int32_t col;
};
static_assert(sizeof(DomainPoint) == 8, "DomainPoint is two 32-bit integers");

// The pixels of one region or one point cloud, and a list of them.
using Domain = std::vector<DomainPoint>;
using DomainList = std::vector<Domain>;

class Utils {
public:
    Utils();
    virtual ~Utils();

    // ---- Morphology on 0/1 masks, 3x3 square window, row stride = width ----
    //
    // Under these names Dilate shrinks regions (a pixel survives only when
    // the window sum exceeds 8) and Erode grows them (window sum >= 1);
    // Morphology = Dilate then Erode, an opening. Border pixels are 0.

    // Appends width x height bytes to res, which must be empty.
    static KRetCode Dilate(const uint8_t *img, int32_t width, int32_t height, std::vector<uint8_t> &res);
    // img must hold at least width x height values; res receives width x height bytes.
    static KRetCode Erode(const std::vector<uint8_t> &img, int32_t width, int32_t height, uint8_t *res);
    // res receives width x height bytes.
    static KRetCode Morphology(const uint8_t *img, int32_t width, int32_t height, uint8_t *res);

    // ---- Histograms ----

    // One map entry per grey level v between the smallest and the largest
    // value, keyed (v, v + (max - min) / bins). hist is passed empty.
    static KRetCode CalcGrayHistogram(const uint8_t *gray, int32_t pixelCount, GrayHistogram &hist, int32_t bins);
    // counts[v] = the number of values v among the first pixelCount bytes of gray.
    static void CountGrayLevels(const uint8_t *gray, int32_t pixelCount, int32_t counts[256]);
    // CalcGrayHistogram without the map (same checks, messages and results).
    static KRetCode CalcGrayLevelTable(const uint8_t *gray, int32_t pixelCount, GrayLevelTable &table, int32_t bins);
    // The range of the first entry SortHistogram would give for the table's
    // histogram (the most populated level; among equal counts, the one the
    // sort puts first).
    static KRetCode MostPopulatedRange(const GrayLevelTable &table, float &lower, float &upper);
    // Appends the entries of hist to sorted, most populated first (unstable).
    static KRetCode SortHistogram(const GrayHistogram &hist, std::vector<HistogramBin> &sorted);
    // Running sum of src into dst, which must be empty.
    static KRetCode Cumsum(const std::vector<float> &src, std::vector<float> &dst);

    // ---- Connected regions (4-connectivity, union-find) and boxes ----
    //
    // parent and rank hold one element per pixel. After labelling, parent of a
    // foreground pixel is the pixel index of its region's root, -1 elsewhere.

    static KRetCode UnionFindInit(const uint8_t *mask, int32_t size, int32_t *parent, int32_t *rank);
    // Root of x with full path compression; -1 when parent is null.
    static int32_t Find(int32_t x, int32_t *parent);
    static void Union(int32_t x, int32_t y, int32_t *parent, int32_t *rank);
    static KRetCode CalcConnectComponent(const uint8_t *mask, int32_t size, int32_t height, int32_t width,
                                         int32_t *parent, int32_t *rank);
    // The labels of CalcConnectComponent for the set pixels of the height x
    // width grid only: parent and rank of pixels where mask is 0 are not
    // written (rank is scratch). Read the labels through the mask, with the
    // GenBoxAndCalcVelocity that takes it.
    static KRetCode CalcConnectComponentOnMask(const uint8_t *mask, int32_t height, int32_t width, int32_t *parent,
                                               int32_t *rank);
    // One box per label in raster order of first appearance, velocity the mean
    // flow in pixels (unrounded); rejected boxes are zeroed but keep their place.
    static KRetCode GenBoxAndCalcVelocity(const int32_t *parent, int32_t height, int32_t width, int32_t flowStride,
                                          int32_t minBoxBorder, int32_t minPointCount, const MotionObjDetFlow *of,
                                          std::vector<MotionObj> &boxes);
    // The same boxes for labels that CalcConnectComponent made from mask
    // (height x width, row stride width): where mask is 0 the label is -1,
    // so the background is skipped on the mask instead of the labels.
    static KRetCode GenBoxAndCalcVelocity(const uint8_t *mask, const int32_t *parent, int32_t height, int32_t width,
                                          int32_t flowStride, int32_t minBoxBorder, int32_t minPointCount,
                                          const MotionObjDetFlow *of, std::vector<MotionObj> &boxes);
    // Appends exactly one box per domain (a zero box when rejected).
    static KRetCode GenBoxFromPoints(const DomainList &domains, int32_t height, int32_t width, int32_t minBoxBorder,
                                     int32_t minPointCount, std::vector<MotionObj> &boxes);
    // GenBoxFromPoints on the extents of the domains instead of their points
    // (a box depends on nothing else): the same boxes and messages.
    static KRetCode GenBoxFromExtents(const std::vector<DomainExtent> &extents, int32_t height, int32_t width,
                                      int32_t minBoxBorder, int32_t minPointCount, std::vector<MotionObj> &boxes);
    // One forward pass merging overlapping boxes in place; merged-away boxes
    // keep their bounds with zero vx, vy and norm.
    static void MergeBox(std::vector<MotionObj> &boxes);

    // ---- Flow conversion and downsampling ----

    // Grey of the flow magnitude, one vector at a time (grey wraps modulo 256).
    // gray must be empty; height x width bytes are appended.
    static KRetCode FlowToGray(const MotionObjDetFlow *of, std::vector<uint8_t> &gray);
    // Same grid into grayImg (height x width bytes, stride width), eight
    // vectors per step with saturation at 255, the row tail one by one.
    static KRetCode FlowToGrayNeon(const MotionObjDetFlow *of, uint8_t *grayImg);
    // dst (dstW x dstH, stride dstW) = floor of the mean of each 2x2 block.
    static KRetCode AvgDownSample2x(const uint8_t *src, uint8_t *dst, int32_t srcW, int32_t srcH, int32_t srcStride,
                                    int32_t dstW, int32_t dstH);

    // ---- Region growing and point lists ----

    static KRetCode CalcConnectDomain(const uint8_t *mask, int32_t size, int32_t height, int32_t width,
                                      DomainList &domains);
    // visited: one bit per pixel, size bits.
    static KRetCode DFS(const uint8_t *mask, int32_t size, int32_t height, int32_t width, std::vector<bool> &visited,
                        int32_t row, int32_t col, Domain &points);
    // Points of domain i inside box i (inclusive bounds), one result per box.
    static KRetCode ErasePointByBox(const std::vector<MotionObj> &boxes, const DomainList &domains,
                                    DomainList &resDomains);
    // Points with xmin <= col < xmax and ymin <= row < ymax.
    static KRetCode ErasePointByRect(const DomainList &domains, int32_t xmin, int32_t ymin, int32_t xmax,
                                     int32_t ymax, DomainList &resDomains);
    // Mean flow in pixels (unrounded) over points; of is the interleaved int16 vector
    // array of a MotionObjDetFlow, flowStride counted in vectors.
    static KRetCode CalcPointsVelocity(const Domain &points, const int16_t *of, int32_t flowStride, float &vx,
                                       float &vy);
    static KRetCode RefineMotionBlock(const std::vector<int32_t> &src, int32_t height, int32_t width,
                                      std::vector<int32_t> &dst);

    // ---- Per-pixel passes of the motion extraction stage ----
    //
    // Buffers may have any alignment. dst may be the same buffer as an input
    // (element-wise in place) but must not overlap it otherwise.
    // Each returns RC_InvalidArgument (logged) when n > 0 and a pointer is null.

    // dst[i] = |a[i] - b[i]|, bytes read as unsigned.
    static KRetCode AbsDiff(const uint8_t *a, const uint8_t *b, uint8_t *dst, size_t n);
    // dst[i] = 1 when float(src[i]) < lower or float(src[i]) > upper, else 0:
    // the band [lower, upper] is background, both ends inclusive.
    static KRetCode ThresholdOutside(const uint8_t *src, size_t n, float lower, float upper, uint8_t *dst);
    // dst[i] = 1 when float(src[i]) > threshold, else 0.
    static KRetCode ThresholdAbove(const uint8_t *src, size_t n, float threshold, uint8_t *dst);

private:
    // The unions and the flattening of CalcConnectComponent over the grid;
    // writes parent and rank of the set pixels only.
    static void LabelGrid(const uint8_t *mask, int32_t height, int32_t width, int32_t *parent, int32_t *rank);
    // The boxes of GenBoxAndCalcVelocity; mask may be null.
    static KRetCode BoxesOfLabels(const uint8_t *mask, const int32_t *parent, int32_t height, int32_t width,
                                  int32_t flowStride, int32_t minBoxBorder, int32_t minPointCount,
                                  const MotionObjDetFlow *of, std::vector<MotionObj> &boxes);
};

} // namespace QOCF
