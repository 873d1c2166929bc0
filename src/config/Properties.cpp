/*
 * Turns system properties into booleans and keeps one process-wide record of the debug switches.
 * The first call to GetDebugProperties runs ReadAll, which calls GetProperty once per switch;
 * later calls return the same record, so a property changed afterwards has no effect on it.
 * GetProperty itself keeps nothing. A per-thread flag lets EnsureDebugProperties be called from
 * logging code even while the record is being built.
 */
#include "config/Properties.h"

#include <strings.h>

#include <mutex>

#include "infra/log/Log.h"
#include "infra/safe/SecureFunc.h"
#include "qomod_platform/system_properties.h"

#undef LOG_TAG
#define LOG_TAG "PropertyParse"

namespace Vex {

const char *const kBypassPropertyName = "vendor.camera.vex.mod.bypass";

bool GetProperty(const char *name)
{
    char value[256];
    int err = memset_s(value, sizeof(value), 0, sizeof(value));
    if (err != 0) {
        QLOGE("memset_s failed! err = %d", err);
        return false;
    }
    int len = __system_property_get(name, value);
    if (len <= 0 || value[0] == '\0') {
        return false;
    }
    // "1", "10" and "TRUE" give true; "0", "yes" and "tru" give false, the last because the
    // comparison meets the terminator at the fourth character.
    return value[0] == '1' || strncasecmp(value, "true", 4) == 0;
}

namespace {

// Set while this thread computes the record: a message logged from inside
// the computation must not ask for the record again.
thread_local bool tComputing = false;

DebugProperties ReadAll()
{
    tComputing = true;
    // The order of the reads is part of the contract.
    DebugProperties p;
    p.systraceEnable = GetProperty("vendor.camera.vex.mod.systrace.enable");
    p.timeEnable = GetProperty("vendor.camera.vex.mod.time.enable");
    p.debugLogEnable = GetProperty("vendor.camera.vex.mod.debuglog.enable");
    p.logIDisable = GetProperty("vendor.camera.vex.mod.logi.disable");
    p.dumpFileEnable = GetProperty("vendor.camera.vex.mod.dumpfile.enable");
    p.enableDumpDrawOrb = GetProperty("vendor.camera.vex.mod.enableDumpDrawOrb.enable");
    p.enableDumpDrawBox = GetProperty("vendor.camera.vex.mod.enableDumpDrawBox.enable");
    p.enableSaveDrawDump = GetProperty("vendor.camera.vex.mod.enableSaveDrawDump.enable");
    p.enableSaveWarpDump = GetProperty("vendor.camera.vex.mod.enableSaveWarpDump.enable");
    p.enableSaveDiff = GetProperty("vendor.camera.vex.mod.enableSaveDiff.enable");
    p.enableSaveDiffMask = GetProperty("vendor.camera.vex.mod.enableSaveDiffMask.enable");
    p.enableSaveDiffMorpho = GetProperty("vendor.camera.vex.mod.enableSaveDiffMorpho.enable");
    p.enableSaveOfGray = GetProperty("vendor.camera.vex.mod.enableSaveOfGray.enable");
    p.enableSaveOfPgm = GetProperty("vendor.camera.vex.mod.enableSaveOfPgm.enable");
    p.enableSaveOfInput = GetProperty("vendor.camera.vex.mod.enableSaveOfInput.enable");
    p.enableSaveOfMask = GetProperty("vendor.camera.vex.mod.enableSaveOfMask.enable");
    p.memoryTraceEnable = false;
    tComputing = false;
    return p;
}

} // namespace

const DebugProperties &GetDebugProperties()
{
    // The static initialiser runs once, and other threads arriving meanwhile wait for it. Entering
    // it again on the computing thread would be undefined behaviour.
    static const DebugProperties properties = ReadAll();
    return properties;
}

void EnsureDebugProperties()
{
    // The flag is per thread, so another thread still goes on and waits for the finished record.
    if (!tComputing) {
        GetDebugProperties();
    }
}

} // namespace Vex
