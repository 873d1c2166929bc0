#include "UtilsTestSupport.h"

// Routes the log to the capture file and enables debug lines before the
// first message of the process reads the debug switches.
static const bool kLogRouted = (utils_test::LogCapture::Path(), true);
