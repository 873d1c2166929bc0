// NEON build of the OrbDescriptor kernels (aarch64).

#if defined(__aarch64__)

#endif
