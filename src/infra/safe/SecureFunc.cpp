/*
 * Bounded copy, fill and formatting that check their arguments before touching memory. The order
 * of the checks matters: capacity and destination come first, because only a destination that
 * passed both may be written on failure. The formatting functions share one body, with snprintf_s
 * merely collecting its arguments for vsnprintf_s.
 */
#include "infra/safe/SecureFunc.h"

#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

bool Overlaps(const void *a, const void *b, size_t n)
{
    auto pa = reinterpret_cast<uintptr_t>(a);
    auto pb = reinterpret_cast<uintptr_t>(b);
    // Subtracting the lower address from the higher keeps the unsigned result from wrapping. For n
    // = 8, areas at 100 and 104 overlap (4 < 8), while 100 and 108 only touch.
    return (pa < pb) ? (pb - pa < n) : (pa - pb < n);
}

bool CapacityValid(size_t destMax) { return destMax != 0 && destMax <= SECUREC_MEM_MAX_LEN; }

} // namespace

int memcpy_s(void *dest, size_t destMax, const void *src, size_t count)
{
    if (!CapacityValid(destMax)) {
        return SECUREC_ERANGE;
    }
    if (dest == nullptr) {
        return SECUREC_EINVAL;
    }
    if (src == nullptr) {
        std::memset(dest, 0, destMax);
        return SECUREC_EINVAL + SECUREC_RESET;
    }
    if (count > destMax) {
        std::memset(dest, 0, destMax);
        return SECUREC_ERANGE + SECUREC_RESET;
    }
    // Reached after the null checks, so a null source is an error even for zero bytes.
    if (count == 0) {
        return 0;
    }
    // Identical areas overlap too: the rule makes no exception for them.
    if (Overlaps(dest, src, count)) {
        std::memset(dest, 0, destMax);
        return SECUREC_EOVERLAP + SECUREC_RESET;
    }
    std::memcpy(dest, src, count);
    return 0;
}

int memset_s(void *dest, size_t destMax, int c, size_t count)
{
    if (!CapacityValid(destMax)) {
        return SECUREC_ERANGE;
    }
    if (dest == nullptr) {
        return SECUREC_EINVAL;
    }
    if (count > destMax) {
        // The fill is cut at the capacity: with destMax 4 and count 10, four bytes are set and 34
        // + 128 = 162 is returned.
        std::memset(dest, c, destMax);
        return SECUREC_ERANGE + SECUREC_RESET;
    }
    std::memset(dest, c, count);
    return 0;
}

int vsnprintf_s(char *dest, size_t destMax, size_t count, const char *format, va_list args)
{
    if (dest == nullptr || format == nullptr || !CapacityValid(destMax)) {
        if (dest != nullptr && CapacityValid(destMax)) {
            dest[0] = '\0';
        }
        return -1;
    }
    // The capacity is at least 1 here, so destMax - 1 cannot wrap. With destMax 8 and count 20 the
    // limit is 7, and vsnprintf gets 8 to include the NUL.
    const size_t limit = count < destMax - 1 ? count : destMax - 1;
    va_list copy;
    // Formatting consumes a va_list, so it works on a copy and leaves the caller's own untouched.
    va_copy(copy, args);
    const int needed = std::vsnprintf(dest, limit + 1, format, copy);
    va_end(copy);
    // vsnprintf returns the length the full text would need, so 9 against a limit of 7 reveals
    // truncation, and the partial text is dropped.
    if (needed < 0 || static_cast<size_t>(needed) > limit) {
        dest[0] = '\0';
        return -1;
    }
    return needed;
}

int snprintf_s(char *dest, size_t destMax, size_t count, const char *format, ...)
{
    va_list args;
    va_start(args, format);
    const int ret = vsnprintf_s(dest, destMax, count, format, args);
    va_end(args);
    return ret;
}
