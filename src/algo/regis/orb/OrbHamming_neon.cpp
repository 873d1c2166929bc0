// NEON build of the OrbHamming kernels (aarch64).

#if defined(__aarch64__)

#endif
