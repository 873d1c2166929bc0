# Cross build for 64-bit Arm Linux with Debian's cross compiler
# (g++-aarch64-linux-gnu) and the arm64 multiarch packages of the
# dependencies (libtinyxml2-dev:arm64, libsodium-dev:arm64, libgtest-dev:arm64,
# ...; see .ci/packages/cross*.txt). Tests run under qemu-aarch64 through
# CMAKE_CROSSCOMPILING_EMULATOR, so a plain `ctest` runs them.
#
#   cmake -S . -B build/aarch64 -G Ninja \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)

set(QOMOD_CROSS_TRIPLE aarch64-linux-gnu)
set(CMAKE_C_COMPILER ${QOMOD_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${QOMOD_CROSS_TRIPLE}-g++)
# Multiarch: arm64 packages install into /usr/lib/aarch64-linux-gnu, their
# CMake packages into /usr/lib/aarch64-linux-gnu/cmake, their headers into
# /usr/include (shared by all architectures).
set(CMAKE_LIBRARY_ARCHITECTURE ${QOMOD_CROSS_TRIPLE})

# The cross toolchain's own sysroot (libc, libstdc++ of the cross packages).
set(QOMOD_CROSS_SYSROOT /usr/${QOMOD_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH ${QOMOD_CROSS_SYSROOT} /)
# Programs run on the build machine; libraries, headers and packages are the
# target's. With "/" among the roots the multiarch directories are found, and
# CMAKE_LIBRARY_ARCHITECTURE keeps the search in the aarch64 ones.
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# Never pick up a build-machine library from the x86-64 multiarch directory.
list(APPEND CMAKE_IGNORE_PATH /usr/lib/x86_64-linux-gnu /lib/x86_64-linux-gnu
  /usr/lib/x86_64-linux-gnu/cmake)

# pkg-config must read the arm64 .pc files only.
set(ENV{PKG_CONFIG_LIBDIR} /usr/lib/${QOMOD_CROSS_TRIPLE}/pkgconfig:/usr/share/pkgconfig)
set(ENV{PKG_CONFIG_PATH} "")
set(ENV{PKG_CONFIG_SYSROOT_DIR} "")

# The emulator: qemu-aarch64 from qemu-user. -L makes the cross sysroot the
# guest's root for absolute paths that exist there (the dynamic loader
# /lib/ld-linux-aarch64.so.1); other paths fall through to the real file
# system. The cross libc comes first on the library path so that it matches
# the cross loader (the multiarch libc6:arm64 may be a different build); the
# multiarch directories follow for the dependencies' shared libraries.
find_program(QOMOD_QEMU_AARCH64 NAMES qemu-aarch64 qemu-aarch64-static
  NO_CMAKE_FIND_ROOT_PATH)
if(NOT QOMOD_QEMU_AARCH64)
  message(FATAL_ERROR "qemu-aarch64 not found: install Debian's qemu-user (see .ci/packages/cross.txt)")
endif()
set(CMAKE_CROSSCOMPILING_EMULATOR
  ${QOMOD_QEMU_AARCH64}
  -L ${QOMOD_CROSS_SYSROOT}
  -E LD_LIBRARY_PATH=${QOMOD_CROSS_SYSROOT}/lib:/usr/lib/${QOMOD_CROSS_TRIPLE}:/lib/${QOMOD_CROSS_TRIPLE}
  CACHE STRING "Runs aarch64 programs on the build machine" FORCE)
