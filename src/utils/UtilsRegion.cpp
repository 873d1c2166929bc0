#include <algorithm>
#include <cstdint>
#include <cmath>
#include <cstring>
#include <unordered_map>

#include "infra/log/Log.h"
#include "utils/Utils.h"

#undef LOG_TAG
#define LOG_TAG "Utils"

namespace QOCF {

namespace {

// Displacement of a flow component in pixels (the flow is in sixteenths;
// 0.0625 is exact in binary). Whole pixels rounded towards minus infinity
// would bias every mean by half a pixel to the left and up: +0.9 px would read
// 0 and -0.1 px would read -1.
inline float FlowTerm(int16_t v)
{
    return static_cast<float>(v) * 0.0625f;
}

inline size_t FlowIndex(int32_t row, int32_t col, int32_t flowStride)
{
    return (static_cast<size_t>(static_cast<int64_t>(row) * flowStride + col)) * 2;
}

// Motion masks are mostly background: skipping eight zero bytes at a time
// changes nothing in the result, since zero pixels join nothing.
inline bool AllZero8(const uint8_t *p)
{
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v == 0;
}

// Thirty-two bytes at once for the runs of background between regions.
inline bool AllZero32(const uint8_t *p)
{
    uint64_t a, b, c, d;
    std::memcpy(&a, p, sizeof a);
    std::memcpy(&b, p + 8, sizeof b);
    std::memcpy(&c, p + 16, sizeof c);
    std::memcpy(&d, p + 24, sizeof d);
    return (a | b | c | d) == 0;
}

inline bool AllNegative8(const int32_t *p)
{
    return (p[0] & p[1] & p[2] & p[3] & p[4] & p[5] & p[6] & p[7]) < 0;
}

} // namespace

KRetCode Utils::UnionFindInit(const uint8_t *mask, int32_t size, int32_t *parent, int32_t *rank)
{
    if (mask == nullptr || parent == nullptr || rank == nullptr) {
        QLOGE("mask = %p, parent = %p, rank == %p.", static_cast<const void *>(mask), static_cast<void *>(parent),
              static_cast<void *>(rank));
        return RC_Error;
    }
    for (int32_t i = 0; i < size; ++i) {
        parent[i] = mask[i] != 0 ? i : -1;
        rank[i] = 0;
    }
    return RC_OK;
}

int32_t Utils::Find(int32_t x, int32_t *parent)
{
    if (parent == nullptr) {
        QLOGE("parent = %p", static_cast<void *>(parent));
        return -1;
    }
    // Two passes instead of recursion, so a chain as long as the image cannot
    // exhaust the stack; every node on the path ends up pointing at the root,
    // exactly as with recursive path compression.
    int32_t root = x;
    while (parent[root] != root) {
        root = parent[root];
    }
    while (parent[x] != root) {
        const int32_t next = parent[x];
        parent[x] = root;
        x = next;
    }
    return root;
}

void Utils::Union(int32_t x, int32_t y, int32_t *parent, int32_t *rank)
{
    if (parent == nullptr || rank == nullptr) {
        QLOGE("parent = %p, rank = %p.", static_cast<void *>(parent), static_cast<void *>(rank));
        return;
    }
    const int32_t rx = Find(x, parent);
    const int32_t ry = Find(y, parent);
    if (rx == ry) {
        return;
    }
    if (rank[rx] < rank[ry]) {
        parent[rx] = ry;
    } else {
        parent[ry] = rx;
        if (rank[rx] == rank[ry]) {
            ++rank[rx];
        }
    }
}

KRetCode Utils::CalcConnectComponent(const uint8_t *mask, int32_t size, int32_t height, int32_t width,
                                     int32_t *parent, int32_t *rank)
{
    if (mask == nullptr || parent == nullptr || rank == nullptr) {
        QLOGE("mask = %p, parent = %p, rank = %p", static_cast<const void *>(mask), static_cast<void *>(parent),
              static_cast<void *>(rank));
        return RC_Error;
    }
    if (size <= 0) {
        return RC_OK;
    }
    // -1 is all ones: every pixel starts as background with rank 0, and the
    // set pixels become their own roots as the passes below reach them.
    std::memset(parent, 0xFF, static_cast<size_t>(size) * sizeof(int32_t));
    std::memset(rank, 0, static_cast<size_t>(size) * sizeof(int32_t));
    const int32_t grid = height >= 1 && width >= 1 ? std::min(height * width, size) : 0;
    for (int32_t i = grid; i < size; ++i) {
        if (mask[i] != 0) {
            parent[i] = i;
        }
    }
    if (grid == 0) {
        return RC_OK;
    }
    LabelGrid(mask, height, width, parent, rank);
    return RC_OK;
}

KRetCode Utils::CalcConnectComponentOnMask(const uint8_t *mask, int32_t height, int32_t width, int32_t *parent,
                                           int32_t *rank)
{
    if (mask == nullptr || parent == nullptr || rank == nullptr) {
        QLOGE("mask = %p, parent = %p, rank = %p", static_cast<const void *>(mask), static_cast<void *>(parent),
              static_cast<void *>(rank));
        return RC_Error;
    }
    if (height >= 1 && width >= 1) {
        LabelGrid(mask, height, width, parent, rank);
    }
    return RC_OK;
}

void Utils::LabelGrid(const uint8_t *mask, int32_t height, int32_t width, int32_t *parent, int32_t *rank)
{
    // Raster order, each pixel equal to 1 joined first with the pixel above
    // and then with the pixel to its left, union by rank with the current
    // pixel's root winning ties. The roots (and so the labels) follow from
    // that order of unions and the ranks alone, so the pass below takes the
    // same decisions with fewer look-ups:
    // - the current pixel is still a root of rank 0 when it is reached
    //   (unions only touch earlier pixels and their roots);
    // - the root of the previous pixel in a run is kept in `left`, so the
    //   join with the left pixel needs no search;
    // - a pixel whose upper and upper-left neighbours are both set has, above
    //   it, the set the previous pixel of the run has already joined: its
    //   root is `left`.
    for (int32_t r = 0; r < height; ++r) {
        const int32_t base = r * width;
        const uint8_t *row = mask + base;
        const uint8_t *up = r > 0 ? row - width : nullptr;
        int32_t left = -1;  // root of the previous pixel's set, when that pixel is 1
        int32_t c = 0;
        while (c < width) {
            if (c + 32 <= width && AllZero32(row + c)) {
                c += 32;
                left = -1;
                continue;
            }
            const int32_t end = std::min(c + 32, width);
            for (; c < end; ++c) {
                const int32_t k = base + c;
                if (row[c] != 1) {
                    if (row[c] != 0) {
                        parent[k] = k;
                    }
                    left = -1;
                    continue;
                }
                parent[k] = k;
                rank[k] = 0;
                int32_t root = k;
                if (up != nullptr && up[c] == 1) {
                    const int32_t upRoot = (left >= 0 && up[c - 1] == 1) ? left : Find(k - width, parent);
                    // k is a root of rank 0: it goes under a root of higher
                    // rank, or takes a root of rank 0 under itself.
                    if (rank[upRoot] > 0) {
                        parent[k] = upRoot;
                        root = upRoot;
                    } else {
                        parent[upRoot] = k;
                        rank[k] = 1;
                        if (upRoot == left) {
                            left = k;
                        }
                    }
                }
                if (left >= 0 && left != root) {
                    if (rank[root] < rank[left]) {
                        parent[root] = left;
                        root = left;
                    } else {
                        parent[left] = root;
                        if (rank[root] == rank[left]) {
                            ++rank[root];
                        }
                    }
                }
                left = root;
            }
        }
    }

    // Flatten: a pixel joined to its left neighbour takes that neighbour's
    // (already final) root.
    for (int32_t r = 0; r < height; ++r) {
        const int32_t base = r * width;
        const uint8_t *row = mask + base;
        bool leftSet = false;
        int32_t c = 0;
        while (c < width) {
            if (c + 32 <= width && AllZero32(row + c)) {
                c += 32;
                leftSet = false;
                continue;
            }
            const int32_t end = std::min(c + 32, width);
            for (; c < end; ++c) {
                if (row[c] != 1) {
                    leftSet = false;
                    continue;
                }
                const int32_t k = base + c;
                parent[k] = leftSet ? parent[k - 1] : Find(parent[k], parent);
                leftSet = true;
            }
        }
    }
}

KRetCode Utils::GenBoxAndCalcVelocity(const int32_t *parent, int32_t height, int32_t width, int32_t flowStride,
                                      int32_t minBoxBorder, int32_t minPointCount, const MotionObjDetFlow *of,
                                      std::vector<MotionObj> &boxes)
{
    return GenBoxAndCalcVelocity(nullptr, parent, height, width, flowStride, minBoxBorder, minPointCount, of, boxes);
}

KRetCode Utils::GenBoxAndCalcVelocity(const uint8_t *mask, const int32_t *parent, int32_t height, int32_t width,
                                      int32_t flowStride, int32_t minBoxBorder, int32_t minPointCount,
                                      const MotionObjDetFlow *of, std::vector<MotionObj> &boxes)
{
    if (parent == nullptr || of == nullptr) {
        QLOGE("parent = %p, of = %p", static_cast<const void *>(parent), static_cast<const void *>(of));
        return RC_Error;
    }
    return BoxesOfLabels(mask, parent, height, width, flowStride, minBoxBorder, minPointCount, of, boxes);
}

KRetCode Utils::BoxesOfLabels(const uint8_t *mask, const int32_t *parent, int32_t height, int32_t width,
                              int32_t flowStride, int32_t minBoxBorder, int32_t minPointCount,
                              const MotionObjDetFlow *of, std::vector<MotionObj> &boxes)
{
    const int16_t *flow = of->flow;
    std::unordered_map<int32_t, size_t> boxOfLabel;
    boxOfLabel.max_load_factor(1.0f);
    std::vector<int32_t> counts;
    const size_t first = boxes.size();

    // Labels come in runs along a row: each run costs one map look-up, and
    // its flow terms are added to the box in raster order, as one pixel at a
    // time would add them.
    for (int32_t r = 0; r < height; ++r) {
        const int32_t *labels = parent + static_cast<size_t>(r) * static_cast<size_t>(width);
        const uint8_t *maskRow = mask != nullptr ? mask + static_cast<size_t>(r) * static_cast<size_t>(width) : nullptr;
        const size_t rowBase = FlowIndex(r, 0, flowStride);
        int32_t c = 0;
        while (c < width) {
            if (maskRow != nullptr) {
                // The mask says where the background is, four times denser
                // than the labels.
                if (c + 32 <= width && AllZero32(maskRow + c)) {
                    c += 32;
                    continue;
                }
                if (maskRow[c] == 0) {
                    ++c;
                    continue;
                }
            } else if (c + 8 <= width && AllNegative8(labels + c)) {
                // Background is -1: eight negative labels have their and negative.
                c += 8;
                continue;
            }
            const int32_t label = labels[c];
            if (label < 0) {
                ++c;
                continue;
            }
            const int32_t runStart = c;
            auto found = boxOfLabel.find(label);
            size_t index;
            if (found == boxOfLabel.end()) {
                MotionObj box{};
                box.xmin = box.xmax = c;
                box.ymin = box.ymax = r;
                box.vx = FlowTerm(flow[rowBase + 2 * c]);
                box.vy = FlowTerm(flow[rowBase + 2 * c + 1]);
                boxes.push_back(box);
                counts.push_back(1);
                index = boxes.size() - 1;
                boxOfLabel.emplace(label, index);
                ++c;
            } else {
                index = found->second;
            }
            MotionObj &box = boxes[index];
            float vx = box.vx;
            float vy = box.vy;
            int32_t count = counts[index - first];
            // Without the full initialisation a background label may hold
            // anything: the mask ends the run.
            for (; c < width && labels[c] == label && (maskRow == nullptr || maskRow[c] != 0); ++c) {
                vx += FlowTerm(flow[rowBase + 2 * c]);
                vy += FlowTerm(flow[rowBase + 2 * c + 1]);
                ++count;
            }
            box.vx = vx;
            box.vy = vy;
            counts[index - first] = count;
            box.xmin = std::min(box.xmin, runStart);
            box.xmax = std::max(box.xmax, c - 1);
            box.ymin = std::min(box.ymin, r);
            box.ymax = std::max(box.ymax, r);
        }
    }

    for (size_t i = first; i < boxes.size(); ++i) {
        MotionObj &box = boxes[i];
        const int32_t count = counts[i - first];
        if (box.xmax - box.xmin > minBoxBorder && box.ymax - box.ymin > minBoxBorder && count > minPointCount) {
            box.vx /= static_cast<float>(count);
            box.vy /= static_cast<float>(count);
        } else {
            box = MotionObj{};
        }
    }
    return RC_OK;
}

KRetCode Utils::GenBoxFromPoints(const DomainList &domains, int32_t height, int32_t width, int32_t minBoxBorder,
                                 int32_t minPointCount, std::vector<MotionObj> &boxes)
{
    std::vector<DomainExtent> extents;
    extents.reserve(domains.size());
    for (const Domain &domain : domains) {
        DomainExtent e{static_cast<int32_t>(domain.size()), INT32_MAX, INT32_MIN, INT32_MAX, INT32_MIN};
        for (const DomainPoint &p : domain) {
            e.rowMin = std::min(e.rowMin, p.row);
            e.rowMax = std::max(e.rowMax, p.row);
            e.colMin = std::min(e.colMin, p.col);
            e.colMax = std::max(e.colMax, p.col);
        }
        extents.push_back(e);
    }
    return GenBoxFromExtents(extents, height, width, minBoxBorder, minPointCount, boxes);
}

KRetCode Utils::GenBoxFromExtents(const std::vector<DomainExtent> &extents, int32_t height, int32_t width,
                                  int32_t minBoxBorder, int32_t minPointCount, std::vector<MotionObj> &boxes)
{
    QLOGD_FN("GenBoxFromPoints", "GenBoxFromPoints enter.");
    for (const DomainExtent &e : extents) {
        MotionObj box{};
        if (e.count > minPointCount) {
            // The bounds start from the far corner and from -1, then take
            // the points in.
            const int32_t rowMin = std::min(height - 1, e.rowMin);
            const int32_t colMin = std::min(width - 1, e.colMin);
            const int32_t rowMax = std::max(-1, e.rowMax);
            const int32_t colMax = std::max(-1, e.colMax);
            if (rowMax - rowMin > minBoxBorder && colMax - colMin > minBoxBorder) {
                box.xmin = colMin;
                box.ymin = rowMin;
                box.xmax = colMax;
                box.ymax = rowMax;
            }
        }
        boxes.push_back(box);
    }
    return RC_OK;
}

void Utils::MergeBox(std::vector<MotionObj> &boxes)
{
    const size_t n = boxes.size();
    std::vector<bool> live(n, true);
    for (size_t i = 0; i < n; ++i) {
        if (!live[i]) {
            continue;
        }
        MotionObj &a = boxes[i];
        if (a.xmin >= a.xmax || a.ymin >= a.ymax) {
            live[i] = false;
            continue;
        }
        for (size_t j = i + 1; j < n; ++j) {
            if (!live[j]) {
                continue;
            }
            MotionObj &b = boxes[j];
            const int32_t bw = b.xmax - b.xmin;
            const int32_t bh = b.ymax - b.ymin;
            if (bw <= 0 || bh <= 0) {
                live[j] = false;
                continue;
            }
            const int32_t left = std::max(a.xmin, b.xmin);
            const int32_t right = std::min(a.xmax, b.xmax);
            const int32_t top = std::max(a.ymin, b.ymin);
            const int32_t bottom = std::min(a.ymax, b.ymax);
            if (right - left <= 0 || bottom - top <= 0) {
                continue;
            }
            const float inter = static_cast<float>(static_cast<int64_t>(right - left) * (bottom - top));
            const float area = static_cast<float>(static_cast<int64_t>(bw) * bh);
            const float ratio = inter / area;
            if (std::fabs(static_cast<double>(ratio)) <= 1e-6) {
                continue;
            }
            a.xmin = std::min(a.xmin, b.xmin);
            a.ymin = std::min(a.ymin, b.ymin);
            a.xmax = std::max(a.xmax, b.xmax);
            a.ymax = std::max(a.ymax, b.ymax);
            if (a.norm < b.norm) {
                a.vx = b.vx;
                a.vy = b.vy;
                a.norm = b.norm;
            }
            b.vx = 0.0f;
            b.vy = 0.0f;
            b.norm = 0.0f;
            live[j] = false;
        }
    }
    QLOGD("src size : %d", static_cast<int>(n));
}

} // namespace QOCF
