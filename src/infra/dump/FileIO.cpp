/*
 * Checked file reads and writes, plus existence and size queries. ReadFile, WriteFile and
 * IsFileValid first put the path through IsRelativePath, which also catches null, so the library
 * calls after it get a non-null path. Failures come back as a code, false or 0, and GetFileSize
 * logs none of them. WriteFile alone depends on the dumpFileEnable property.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "config/Properties.h"
#include "infra/dump/DumpUtils.h"
#include "infra/log/Log.h"

#undef LOG_TAG
#define LOG_TAG "FileIO"

namespace Vex {

namespace {

const char *Printable(const char *path)
{
    return path != nullptr ? path : "(null)";
}

} // namespace

// A plain substring test, so it also refuses a directory name ending in a dot: "/a/dir./b"
// contains "./".
bool IsRelativePath(const char *path)
{
    // "./" also covers "../".
    if (path == nullptr || std::strstr(path, "./") != nullptr) {
        QLOGE("it is not absulate path");
        return true;
    }
    return false;
}

KRetCode ReadFile(const char *path, void *buf, uint64_t len)
{
    if (IsRelativePath(path)) {
        QLOGE("file %s is Relative path", Printable(path));
        return RC_OpenFailed;
    }
    if (buf == nullptr && len != 0) {
        QLOGE("read file Error:%s! buf = %p, len = %d", path, buf, static_cast<int>(len));
        return RC_NullPointer;
    }
    FILE *f = std::fopen(path, "rb");
    if (f == nullptr) {
        QLOGE("open file Error:%s!", path);
        return RC_OpenFailed;
    }
    // Takes the first len bytes and no more. With len 100, a 60-byte file gives got = 60 and
    // RC_RWFailed with those bytes already in buf, while a 200-byte file succeeds.
    const size_t got = len == 0 ? 0 : std::fread(buf, 1, static_cast<size_t>(len), f);
    std::fclose(f);
    if (got != len) {
        QLOGE("read file Error:%s! size = %d, read = %d", path, static_cast<int>(len), static_cast<int>(got));
        return RC_RWFailed;
    }
    QLOGD("read %s success.", path);
    return RC_OK;
}

KRetCode WriteFile(const char *path, const void *data, uint64_t len)
{
    // Tested before the arguments, so with dumps off even a null path returns RC_OK; success does
    // not prove that a file exists.
    if (!GetDebugProperties().dumpFileEnable) {
        QLOGW("dump file disable");
        return RC_OK;
    }
    if (IsRelativePath(path)) {
        QLOGE("file %s is Relative path", Printable(path));
        return RC_OpenFailed;
    }
    if (data == nullptr && len != 0) {
        QLOGE("write file Error:%s! data = %p, len = %d", path, data, static_cast<int>(len));
        return RC_NullPointer;
    }
    FILE *f = std::fopen(path, "wb");
    if (f == nullptr) {
        QLOGE("open file[%s] Error:%s!", path, std::strerror(errno));
        return RC_OpenFailed;
    }
    const size_t written = len == 0 ? 0 : std::fwrite(data, 1, static_cast<size_t>(len), f);
    // Buffered bytes may be written only at fclose, so its result counts too. It runs even after a
    // short write, to release the stream.
    const bool closed = std::fclose(f) == 0;
    if (written != len || !closed) {
        QLOGE("write file Error:%s! size = %d, write = %d", path, static_cast<int>(len), static_cast<int>(written));
        return RC_RWFailed;
    }
    QLOGD("wirte %s success.", path);
    return RC_OK;
}

bool IsFileValid(const char *path)
{
    if (IsRelativePath(path)) {
        QLOGE("file %s is Relative path", Printable(path));
        return false;
    }
    // F_OK tests existence only, so a directory or an unreadable file passes.
    if (access(path, F_OK) == 0) {
        return true;
    }
    if (errno == EACCES) {
        QLOGE("file %s access failed!", path);
    } else if (errno == ENOENT) {
        QLOGE("file %s not exist!", path);
    }
    return false;
}

uint64_t GetFileSize(const char *path)
{
    struct stat st {};
    // 0 stands for an empty file as well as for a failed query.
    if (path == nullptr || stat(path, &st) != 0) {
        return 0;
    }
    return static_cast<uint64_t>(st.st_size);
}

} // namespace Vex
