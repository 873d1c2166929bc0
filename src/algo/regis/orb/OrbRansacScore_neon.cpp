// NEON build of the OrbRansacScore kernels (aarch64).

#if defined(__aarch64__)

#endif
