#pragma once

#include <cstdint>
#include <string>

namespace QOCF {

// Settings read from the XML configuration, with the dump switches merged in
// from the system properties while the file is walked.
struct ModConfig {
    int32_t byPassRegis = 0;
    int32_t byPassOf = 0;
    int32_t byPassProcess = 0;
    int32_t enableDumpDrawOrb = 0;
    int32_t enableDumpDrawBox = 0;
    int32_t enableSaveDrawDump = 0;
    int32_t enableSaveWarpDump = 0;
    int32_t enableSaveDiff = 0;
    int32_t enableSaveDiffMask = 0;
    int32_t enableSaveDiffMorpho = 0;
    int32_t enableSaveOfPgm = 0;
    int32_t enableSaveOfGray = 0;
    int32_t enableSaveOfMask = 0;
    int32_t enableSaveOfInput = 0;
    int32_t ofHeight = 0;
    int32_t ofWidth = 0;
    int32_t minBoxBorder = 0;
    int32_t minDiffPointInBox = 0;
    int32_t madThreshold = 0;
    std::string dspLibSkel;
};

} // namespace QOCF
