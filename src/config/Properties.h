#pragma once

namespace Vex {

// Debug switches, read together once per process.
struct DebugProperties {
    bool timeEnable = false;
    bool systraceEnable = false;
    bool debugLogEnable = false;
    bool logIDisable = false;
    bool memoryTraceEnable = false;  // no property feeds it
    bool dumpFileEnable = false;
    bool enableDumpDrawOrb = false;
    bool enableDumpDrawBox = false;
    bool enableSaveDrawDump = false;
    bool enableSaveWarpDump = false;
    bool enableSaveDiff = false;
    bool enableSaveDiffMask = false;
    bool enableSaveDiffMorpho = false;
    bool enableSaveOfPgm = false;
    bool enableSaveOfGray = false;
    bool enableSaveOfInput = false;
    bool enableSaveOfMask = false;
};

// The global bypass switch, read afresh at every exported call.
extern const char *const kBypassPropertyName;

// Reads one property with the boolean rule: true when the value begins with
// "1" or, case-insensitively, with "true".
bool GetProperty(const char *name);

// The process-wide record, computed on first use (a once-initialisation).
const DebugProperties &GetDebugProperties();

// Computes the record if no one has yet, except on a thread that is
// computing it right now (a message logged from inside the computation).
// The warning and error functions call it so that the first message of any
// level fixes the properties for the process.
void EnsureDebugProperties();

} // namespace Vex
