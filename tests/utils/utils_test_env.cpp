#include <cstdio>
#include <cstdlib>

#include "UtilsTestSupport.h"

namespace {

void RemoveLog()
{
    std::remove(utils_test::LogCapture::Path().c_str());
}

// Routes the log to the capture file and enables debug lines before the
// first message of the process reads the debug switches. Registered after
// the path exists, so the removal runs before the path is destroyed.
const bool kLogRouted = (utils_test::LogCapture::Path(), std::atexit(RemoveLog), true);

} // namespace
