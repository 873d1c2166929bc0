// The JSON Lines reader and the JSON parser of the tools on arbitrary text.
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "Detections.h"
#include "Json.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string text(reinterpret_cast<const char *>(data), size);
    std::istringstream in(text);
    std::string line, error;
    while (std::getline(in, line)) {
        int frame = 0, valid = 0;
        std::vector<qomod_tools::Box> boxes;
        qomod_tools::ParseJsonLine(line, frame, valid, boxes, error);
    }
    qomod_tools::JsonValue value;
    qomod_tools::ParseJson(text, value, error);
    return 0;
}
