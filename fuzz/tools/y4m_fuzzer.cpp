// The tools' Y4M reader on arbitrary bytes: header, frame markers, frames.
#include <cstdio>
#include <cstdint>
#include <string>

#include "Y4m.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size == 0) {
        return 0;
    }
    FILE *f = fmemopen(const_cast<uint8_t *>(data), size, "rb");
    if (f == nullptr) {
        return 0;
    }
    qomod_tools::Y4mReader reader;
    std::string error;
    if (!reader.OpenStream(f, error)) {
        return 0;
    }
    // Sizes up to 16384 x 16384 pass the header check; keep the fuzzer's
    // memory bounded by reading frames only of modest sizes.
    if (static_cast<long>(reader.Header().width) * reader.Header().height > 512 * 512) {
        return 0;
    }
    qomod_tools::Nv12Frame frame;
    for (int k = 0; k < 4 && reader.Next(frame, error); ++k) {
    }
    return 0;
}
