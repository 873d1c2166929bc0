#pragma once

// Grey test images: photographs from the test-data directory and a few
// synthetic scenes.

#include <cstdint>
#include <string>
#include <vector>

namespace orbtest {

struct Gray {
    int w = 0;
    int h = 0;
    std::vector<uint8_t> px;
    uint8_t at(int x, int y) const { return px[static_cast<size_t>(y) * w + x]; }
};

// The photos the registration tests use (fetched by scripts/fetch-testdata.sh).
const std::vector<std::string> &PhotoNames();

// Path of a file in $QOMOD_TEST_DATA_DIR, or "" when the variable is unset.
std::string TestDataPath(const std::string &name);

// PNG or JPEG file as 8-bit grey; false when missing or undecodable.
bool LoadGray(const std::string &path, Gray &out);

// Bilinear rescale so that the image covers at least minW × minH.
Gray ResizeToCover(const Gray &in, int minW, int minH);

Gray Crop(const Gray &in, int x0, int y0, int w, int h);

// Loads a photo and returns its centre crop of w × h (resized to cover it
// first); false when the photo is not available.
bool LoadPhotoCrop(const std::string &name, int w, int h, Gray &out);

} // namespace orbtest
