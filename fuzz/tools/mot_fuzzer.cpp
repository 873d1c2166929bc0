// The MOTChallenge CSV row parser of the tools on arbitrary lines.
#include <cstdint>
#include <sstream>
#include <string>

#include "Detections.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    std::istringstream in(std::string(reinterpret_cast<const char *>(data), size));
    std::string line;
    while (std::getline(in, line)) {
        int frame = 0;
        qomod_tools::Box box;
        if (qomod_tools::ParseMotLine(line, frame, box)) {
            // What the scorer does with a parsed row.
            (void)qomod_tools::IoU(box, box);
        }
    }
    return 0;
}
