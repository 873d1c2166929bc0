/*
 * Logs the build's identity in one line; __TIME__ and __DATE__ are fixed when this source is
 * compiled, not when it runs.
 */
#include "algo/BaseAlgo.h"
#include "infra/log/Log.h"
#include "qomod_commit_id.h"

#undef LOG_TAG
#define LOG_TAG "CBaseAlgo"

namespace QOCF {

void ShowVersion()
{
    QLOGI_FN("ShowVersion",
             "VexCompute.%s , Version Info: %s. Last Commit: %s Compiled at %s %s From branch %s",
             "QoMod V1.0.0", "Mad distance bug fix", QOMOD_COMMIT_ID, __TIME__, __DATE__, "master");
}

} // namespace QOCF
