// NEON build of the OrbWarp kernels (aarch64).

#if defined(__aarch64__)

#endif
