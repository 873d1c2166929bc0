#include "utils/Utils.h"

#include <algorithm>
#include <cstring>

#include "infra/log/Log.h"

#undef LOG_TAG
#define LOG_TAG "Utils"

namespace QOCF {

Utils::Utils()
{
    QLOGD("Enter Utils.");
}

Utils::~Utils()
{
    QLOGD("Enter ~Utils.");
}

void Utils::CountGrayLevels(const uint8_t *gray, int32_t pixelCount, int32_t counts[256])
{
    // Runs of one level (a still background, a flow field at rest) make a
    // single table wait on its own last increment for every pixel; eight
    // tables, one per byte of a group of eight, keep eight increments in
    // flight.
    uint32_t part[8][256] = {};
    const int32_t n = std::max(pixelCount, 0);
    int32_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t v;
        std::memcpy(&v, gray + i, sizeof v);
        ++part[0][v & 0xFFu];
        ++part[1][(v >> 8) & 0xFFu];
        ++part[2][(v >> 16) & 0xFFu];
        ++part[3][(v >> 24) & 0xFFu];
        ++part[4][(v >> 32) & 0xFFu];
        ++part[5][(v >> 40) & 0xFFu];
        ++part[6][(v >> 48) & 0xFFu];
        ++part[7][v >> 56];
    }
    for (; i < n; ++i) {
        ++part[0][gray[i]];
    }
    for (int32_t v = 0; v < 256; ++v) {
        uint32_t total = 0;
        for (int t = 0; t < 8; ++t) {
            total += part[t][v];
        }
        counts[v] = static_cast<int32_t>(total);
    }
}

KRetCode Utils::CalcGrayLevelTable(const uint8_t *gray, int32_t pixelCount, GrayLevelTable &table, int32_t bins)
{
    static const char *const kFn = "CalcGrayHistogram";
    QLOGD_FN(kFn, "CalcGrayHistogram enter.");
    if (gray == nullptr) {
        QLOGE_FN(kFn, "gray : %p", static_cast<const void *>(gray));
        return RC_Error;
    }
    if (bins == 0) {
        QLOGE_FN(kFn, "bins should bigger than zero.");
        return RC_Error;
    }

    CountGrayLevels(gray, pixelCount, table.counts);
    // The smallest and largest level seen (255 and 0 when nothing was read).
    int32_t minVal = 255;
    int32_t maxVal = 0;
    for (int32_t v = 0; v < 256; ++v) {
        if (table.counts[v] != 0) {
            minVal = std::min(minVal, v);
            maxVal = v;
        }
    }
    QLOGD_FN(kFn, "CalcGrayHistogram minVal : %d, maxVal : %d", minVal, maxVal);
    if (maxVal <= minVal) {
        QLOGE_FN(kFn, "MINVAL == MAXVAL");
        return RC_Error;
    }
    table.minVal = minVal;
    table.maxVal = maxVal;
    // One entry per level, not per bin: bins only sets how far above its own
    // level each entry's range reaches.
    table.width = static_cast<float>(maxVal - minVal) / static_cast<float>(bins);
    return RC_OK;
}

KRetCode Utils::CalcGrayHistogram(const uint8_t *gray, int32_t pixelCount, GrayHistogram &hist, int32_t bins)
{
    GrayLevelTable table;
    if (CalcGrayLevelTable(gray, pixelCount, table, bins) != RC_OK) {
        return RC_Error;
    }
    // The lower ends rise with the level, so into an empty map every entry
    // goes in at the end.
    const bool appendOnly = hist.empty();
    for (int32_t v = table.minVal; v <= table.maxVal; ++v) {
        const float lower = static_cast<float>(v);
        if (appendOnly) {
            hist.emplace_hint(hist.end(), std::make_pair(lower, lower + table.width), table.counts[v]);
        } else {
            hist[std::make_pair(lower, lower + table.width)] += table.counts[v];
        }
    }
    return RC_OK;
}

KRetCode Utils::MostPopulatedRange(const GrayLevelTable &table, float &lower, float &upper)
{
    int32_t best = table.minVal;
    bool tie = false;
    for (int32_t v = table.minVal + 1; v <= table.maxVal; ++v) {
        if (table.counts[v] > table.counts[best]) {
            best = v;
            tie = false;
        } else if (table.counts[v] == table.counts[best]) {
            tie = true;
        }
    }
    if (!tie) {
        // A single most populated level comes first whatever the sort does.
        QLOGD_FN("SortHistogram", "SortHistogram enter.");
        lower = static_cast<float>(best);
        upper = lower + table.width;
        return RC_OK;
    }
    // Equal counts at the top: which one the unstable sort puts first is the
    // sort's own business, so ask it.
    GrayHistogram hist;
    for (int32_t v = table.minVal; v <= table.maxVal; ++v) {
        const float low = static_cast<float>(v);
        hist.emplace_hint(hist.end(), std::make_pair(low, low + table.width), table.counts[v]);
    }
    std::vector<HistogramBin> sorted;
    if (SortHistogram(hist, sorted) != RC_OK || sorted.empty()) {
        return RC_Error;
    }
    lower = sorted[0].lower;
    upper = sorted[0].upper;
    return RC_OK;
}

KRetCode Utils::SortHistogram(const GrayHistogram &hist, std::vector<HistogramBin> &sorted)
{
    QLOGD("SortHistogram enter.");
    for (const auto &entry : hist) {
        sorted.push_back(HistogramBin{entry.second, entry.first.first, entry.first.second});
    }
    std::sort(sorted.begin(), sorted.end(),
              [](const HistogramBin &a, const HistogramBin &b) { return a.count > b.count; });
    return RC_OK;
}

KRetCode Utils::Cumsum(const std::vector<float> &src, std::vector<float> &dst)
{
    if (src.empty()) {
        QLOGE("src size = %d", static_cast<int>(src.size()));
        return RC_Error;
    }
    if (!dst.empty()) {
        QLOGE("dst size = %d", static_cast<int>(dst.size()));
        return RC_Error;
    }
    dst.reserve(src.size());
    dst.push_back(src[0]);
    for (size_t i = 1; i < src.size(); ++i) {
        dst.push_back(src[i] + dst[i - 1]);
    }
    return RC_OK;
}

} // namespace QOCF
