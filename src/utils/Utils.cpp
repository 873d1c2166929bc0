#include "utils/Utils.h"

#include <algorithm>
#include <memory>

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

KRetCode Utils::CalcGrayHistogram(const uint8_t *gray, int32_t pixelCount, GrayHistogram &hist, int32_t bins)
{
    QLOGD("CalcGrayHistogram enter.");
    if (gray == nullptr) {
        QLOGE("gray : %p", static_cast<const void *>(gray));
        return RC_Error;
    }
    if (bins == 0) {
        QLOGE("bins should bigger than zero.");
        return RC_Error;
    }

    std::unique_ptr<int32_t[]> counts(new int32_t[256]());
    int32_t minVal = 255;
    int32_t maxVal = 0;
    for (int32_t i = 0; i < pixelCount; ++i) {
        const int32_t v = gray[i];
        ++counts[v];
        minVal = std::min(minVal, v);
        maxVal = std::max(maxVal, v);
    }
    QLOGD("CalcGrayHistogram minVal : %d, maxVal : %d", minVal, maxVal);
    if (maxVal <= minVal) {
        QLOGE("MINVAL == MAXVAL");
        return RC_Error;
    }

    // One entry per level, not per bin: bins only sets how far above its own
    // level each entry's range reaches.
    const float w = static_cast<float>(maxVal - minVal) / static_cast<float>(bins);
    for (int32_t v = minVal; v <= maxVal; ++v) {
        const float lower = static_cast<float>(v);
        hist[std::make_pair(lower, lower + w)] += counts[v];
    }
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
