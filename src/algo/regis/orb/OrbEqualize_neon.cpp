// NEON build of the OrbEqualize kernels (aarch64).

#if defined(__aarch64__)

#endif
