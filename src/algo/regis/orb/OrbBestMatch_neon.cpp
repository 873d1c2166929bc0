// NEON build of the OrbBestMatch kernels (aarch64).

#if defined(__aarch64__)

#endif
