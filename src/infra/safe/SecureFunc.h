#pragma once

// Bounded memory and formatting functions with the usual bounds-checking
// contract: each takes the capacity of its destination.
//
// memcpy_s / memset_s return 0 on success, otherwise an error number:
//   22 (EINVAL)   a null argument,
//   34 (ERANGE)   a capacity of 0 or above 2^31 - 1, or too small for the data,
//   54 (EOVERLAP) overlapping source and destination.
// When the destination itself was valid, memcpy_s clears it and memset_s fills
// it up to its capacity, and 128 is added to the number.
//
// snprintf_s / vsnprintf_s write at most min(count, destMax - 1) characters and
// a NUL; they return the number of characters written, or -1 when the text does
// not fit or the arguments are invalid (the destination then holds "").

#include <cstdarg>
#include <cstddef>

constexpr int SECUREC_EINVAL = 22;
constexpr int SECUREC_ERANGE = 34;
constexpr int SECUREC_EOVERLAP = 54;
constexpr int SECUREC_RESET = 128;
constexpr size_t SECUREC_MEM_MAX_LEN = 0x7fffffffUL;

int memcpy_s(void *dest, size_t destMax, const void *src, size_t count);
int memset_s(void *dest, size_t destMax, int c, size_t count);
int snprintf_s(char *dest, size_t destMax, size_t count, const char *format, ...)
    __attribute__((format(printf, 4, 5)));
int vsnprintf_s(char *dest, size_t destMax, size_t count, const char *format, va_list args)
    __attribute__((format(printf, 4, 0)));
