/*
 * Grows the set pixels of a mask into lists of connected points and then works on those lists,
 * cropping them and averaging the flow under them. CalcConnectDomain picks the seeds and DFS
 * collects each region; they share one visited map, so no pixel lands in two domains. List order
 * matters afterwards, because ErasePointByBox pairs domain i with box i. Domains are appended to
 * the caller's list, which is not cleared first. RefineMotionBlock stands apart and works on a
 * grid of block flags.
 */
#include <algorithm>

#include "infra/log/Log.h"
#include "utils/Utils.h"

#undef LOG_TAG
#define LOG_TAG "Utils"

namespace QOCF {

// Seeds are taken in raster order from inner pixels only, but DFS walks up to the edges. A border
// pixel therefore joins a domain when it is connected to an inner one, while a region lying wholly
// on the border is not listed.
KRetCode Utils::CalcConnectDomain(const uint8_t *mask, int32_t size, int32_t height, int32_t width,
                                  DomainList &domains)
{
    QLOGD("CalcConnectDomain enter.");
    if (mask == nullptr) {
        QLOGE("Input parameter error.");
        return RC_Error;
    }
    std::vector<bool> visited(static_cast<size_t>(std::max(size, 0)), false);
    QLOGD("height : %d, width : %d.", height, width);
    // A grid under 3 pixels in either direction has no inner pixel to start from and gives RC_OK
    // with no domains.
    if (height > 2 && width > 2) {
        // Seeds and DFS index mask and visited by row * width + col, so a grid
        // that is searched must fit in size; thinner grids are never read.
        if (static_cast<int64_t>(height) * width > size) {
            QLOGE("Input parameter error.");
            return RC_Error;
        }
        for (int32_t r = 1; r < height - 1; ++r) {
            for (int32_t c = 1; c < width - 1; ++c) {
                const size_t k = static_cast<size_t>(r) * static_cast<size_t>(width) + static_cast<size_t>(c);
                if (visited[k] || mask[k] == 0) {
                    continue;
                }
                Domain domain;
                if (DFS(mask, size, height, width, visited, r, c, domain) != RC_OK) {
                    QLOGE("DFS failed.");
                    return RC_Error;
                }
                domains.push_back(std::move(domain));
            }
        }
    }
    return RC_OK;
}

// Walks the 4-connected region around the seed with an explicit stack, so a large region costs
// heap memory rather than call depth. The seed is taken without looking at its mask value or
// visited bit; the caller tests both.
KRetCode Utils::DFS(const uint8_t *mask, int32_t size, int32_t height, int32_t width, std::vector<bool> &visited,
                    int32_t row, int32_t col, Domain &points)
{
    if (mask == nullptr) {
        QLOGE("mask = %p", static_cast<const void *>(mask));
        return RC_Error;
    }
    // The grid and the seed must lie inside the size pixels that mask and
    // visited hold, or the search would step outside both.
    if (size <= 0 || visited.empty() || static_cast<size_t>(size) != visited.size() || height < 1 || width < 1 ||
        static_cast<int64_t>(height) * width > size || row < 0 || row >= height || col < 0 || col >= width) {
        QLOGE("Input parameter error\n");
        return RC_Error;
    }

    const size_t w = static_cast<size_t>(width);
    auto index = [w](int32_t r, int32_t c) { return static_cast<size_t>(r) * w + static_cast<size_t>(c); };
    auto pending = [&](int32_t r, int32_t c) {
        const size_t k = index(r, c);
        return mask[k] != 0 && !visited[k];
    };

    std::vector<DomainPoint> stack;
    stack.push_back(DomainPoint{row, col});
    // Pixels are marked when pushed, not when popped, so two neighbours cannot push the same one.
    // At the edges the clamped neighbour is the pixel itself, already marked and hence not
    // pending.
    visited[index(row, col)] = true;
    while (!stack.empty()) {
        const DomainPoint top = stack.back();
        const DomainPoint neighbours[4] = {
            {top.row, std::max(top.col - 1, 0)},          // left
            {top.row, std::min(top.col + 1, width - 1)},  // right
            {std::max(top.row - 1, 0), top.col},          // up
            {std::min(top.row + 1, height - 1), top.col}, // down
        };
        bool isPending[4];
        for (int i = 0; i < 4; ++i) {
            isPending[i] = pending(neighbours[i].row, neighbours[i].col);
        }
        // The right neighbour does not keep the pixel on the stack.
        if (!isPending[0] && !isPending[2] && !isPending[3]) {
            stack.pop_back();
            points.push_back(top);
        }
        // A pixel left on the stack is looked at again once those above it are gone, and is
        // emitted then. With seed (1,1) and set pixels (1,2) and (2,1), the points come out as
        // (2,1), (1,2), (1,1); with (1,2) alone the seed comes first.
        for (int i = 0; i < 4; ++i) {
            if (isPending[i]) {
                stack.push_back(neighbours[i]);
                visited[index(neighbours[i].row, neighbours[i].col)] = true;
            }
        }
    }
    return RC_OK;
}

// Keeps the points inside the box and drops the rest. Domains beyond the last box are ignored, and
// an all-zero box can keep only the point (0,0).
KRetCode Utils::ErasePointByBox(const std::vector<MotionObj> &boxes, const DomainList &domains,
                                DomainList &resDomains)
{
    QLOGD("ErasePointByBox enter.");
    if (boxes.empty()) {
        return RC_OK;
    }
    static const Domain kNoPoints;
    for (size_t i = 0; i < boxes.size(); ++i) {
        const MotionObj &box = boxes[i];
        // A box without a domain keeps its place with no points instead of
        // reading past the list.
        const Domain &domain = i < domains.size() ? domains[i] : kNoPoints;
        Domain kept;
        for (const DomainPoint &p : domain) {
            if (p.col >= box.xmin && p.col <= box.xmax && p.row >= box.ymin && p.row <= box.ymax) {
                kept.push_back(p);
            }
        }
        QLOGD("line : %d domain.SIZE() : %d, resDomain.size() : %d", __LINE__, static_cast<int>(domain.size()),
              static_cast<int>(kept.size()));
        resDomains.push_back(std::move(kept));
    }
    return RC_OK;
}

KRetCode Utils::ErasePointByRect(const DomainList &domains, int32_t xmin, int32_t ymin, int32_t xmax, int32_t ymax,
                                 DomainList &resDomains)
{
    // A domain that loses all its points still adds an empty list, so indices keep matching the
    // input. With xmin 0 and xmax 4, columns 0 to 3 stay.
    for (const Domain &domain : domains) {
        Domain kept;
        for (const DomainPoint &p : domain) {
            if (p.col >= xmin && p.col < xmax && p.row >= ymin && p.row < ymax) {
                kept.push_back(p);
            }
        }
        resDomains.push_back(std::move(kept));
    }
    return RC_OK;
}

KRetCode Utils::CalcPointsVelocity(const Domain &points, const int16_t *of, int32_t flowStride, float &vx, float &vy)
{
    vx = 0.0f;
    vy = 0.0f;
    // No points means zero velocity, which also avoids dividing by zero below.
    if (points.empty()) {
        return RC_OK;
    }
    for (const DomainPoint &p : points) {
        // Vectors are x, y pairs, hence the factor 2: row 2, column 3 at stride 10 reads elements
        // 46 and 47. Each point must lie in the grid behind of.
        const size_t k = static_cast<size_t>(static_cast<int64_t>(p.row) * flowStride + p.col) * 2;
        // Pixels from sixteenths, unrounded (see the box velocities).
        vx += static_cast<float>(of[k]) * 0.0625f;
        vy += static_cast<float>(of[k + 1]) * 0.0625f;
    }
    const float count = static_cast<float>(points.size());
    vx /= count;
    vy /= count;
    return RC_OK;
}

// Only inner cells set in src are written; the others keep what dst already held, so dst must come
// in filled. The two must be separate vectors, or a cell cleared here would change the count of
// the cells to its right and below.
KRetCode Utils::RefineMotionBlock(const std::vector<int32_t> &src, int32_t height, int32_t width,
                                  std::vector<int32_t> &dst)
{
    QLOGD("RefineMotionBlock enter.");
    const int32_t srcCount = static_cast<int32_t>(src.size());
    const int32_t dstCount = static_cast<int32_t>(dst.size());
    if (srcCount != dstCount || srcCount == 0) {
        QLOGE("Input parameter error.");
        return RC_Error;
    }
    if (height < 3 || width < 3) {
        return RC_OK;
    }
    // The neighbour reads reach every row of the grid.
    if (static_cast<int64_t>(height) * width > static_cast<int64_t>(src.size())) {
        QLOGE("Input parameter error.");
        return RC_Error;
    }
    const size_t w = static_cast<size_t>(width);
    for (int32_t r = 1; r < height - 1; ++r) {
        for (int32_t c = 1; c < width - 1; ++c) {
            const size_t k = static_cast<size_t>(r) * w + static_cast<size_t>(c);
            if (src[k] == 0) {
                continue;
            }
            // Left, right and up set give 3 and the cell becomes 1; left and right alone give 2
            // and it becomes 0.
            const int count = (src[k - 1] != 0) + (src[k + 1] != 0) + (src[k - w] != 0) + (src[k + w] != 0);
            dst[k] = count >= 3 ? 1 : 0;
        }
    }
    return RC_OK;
}

} // namespace QOCF
