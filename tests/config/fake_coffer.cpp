// Stand-ins for the decryption library, each built as its own shared library.

#include <cstdint>
#include <new>

#if defined(FAKE_COFFER_NO_SYMBOL)
// Offers everything but DecryptFile.
extern "C" __attribute__((visibility("default"))) int DecryptFileV2(void)
{
    return 0;
}
#elif defined(FAKE_COFFER_EMPTY)
// Claims success with an empty text.
extern "C" __attribute__((visibility("default"))) bool DecryptFile(const char *, const char *, uint8_t **buffer,
                                                                    uint32_t *size)
{
    *buffer = static_cast<uint8_t *>(::operator new(0));
    *size = 0;
    return true;
}
#endif
