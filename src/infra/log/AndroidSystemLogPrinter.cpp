/*
 * Sends a message to the Android log, turning the level bit into an Android priority and the
 * module tag into a prefixed one. The platform call formats the text, so neither the level text
 * nor LinePrefix takes part.
 */
#include <cerrno>
#include <string>
#include <unordered_map>

#include "infra/log/Log.h"
#include "infra/log/LogPrinter.h"
#include "qomod_platform/android_log.h"

namespace Vex {

// The extern declaration in LogPrinter.h gives this constant external linkage; without that
// include it would be private to this file.
const char *const kLogTagPrefix = "Vex.QoMod.";

namespace {

const std::unordered_map<int, int> kLevelToPriority = {
    {LOG_LEVEL_DEBUG, ANDROID_LOG_DEBUG},
    {LOG_LEVEL_INFO, ANDROID_LOG_INFO},
    {LOG_LEVEL_WARN, ANDROID_LOG_WARN},
    {LOG_LEVEL_ERROR, ANDROID_LOG_ERROR},
};

} // namespace

int AndroidSystemLogPrinter::Print(int level, const char *, const char *tag, const char *format, va_list args)
{
    // Only the four single bits match; a combined value such as 12 gives -ERANGE.
    auto it = kLevelToPriority.find(level);
    if (it == kLevelToPriority.end()) {
        return -ERANGE;
    }
    std::string androidTag = std::string(kLogTagPrefix) + (tag != nullptr ? tag : "");
    // The prefix takes 10 characters, so at most 30 of the module tag survive.
    if (androidTag.size() > kMaxAndroidTagLength) {
        androidTag.resize(kMaxAndroidTagLength);
    }
    const int rc = __android_log_vprint(it->second, androidTag.c_str(), format, args);
    return rc < 0 ? rc : 0;
}

int AndroidSystemLogPrinter::Print(int level, const std::string &levelText, const std::string &tag,
                                   const std::string &format, va_list args)
{
    return Print(level, levelText.c_str(), tag.c_str(), format.c_str(), args);
}

} // namespace Vex
