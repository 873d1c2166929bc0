#pragma once

// The library's side of the task framework: the process-wide session and the
// one-time session set-up an algorithm runs before its first task.

#include <memory>
#include <string>

#include "algo/AlgoSessionOption.h"
#include "dsp/Nyx.h"
#include "qomod/QoMod.h"

namespace Nyx {

// Configures the process-wide session from the options (name; settings 1 to
// 3; the inline flag; the auxiliary library when its name is not empty; the
// DSP stub path), then starts its runtime. On failure the runtime is
// uninitialised again. RC_OK or RC_Error. Every RC_OK must be matched by one
// UninitRuntime(GetSession()).
KRetCode Build(const QOCF::AlgoSessionOption &option);

// Where the DSP stub library is loaded from. Device: the fixed vendor path.
// Host: $QOMOD_DSP_STUB when set and not empty, else libMOJDspAlgo_stub.so in
// the directory of the binary holding this library (libQoMod.so).
std::string DspStubPathSetting();

constexpr const char *kDeviceDspStubPath = "/odm/lib64/libMOJDspAlgo_stub.so";
constexpr const char *kDspStubFileName = "libMOJDspAlgo_stub.so";

} // namespace Nyx
