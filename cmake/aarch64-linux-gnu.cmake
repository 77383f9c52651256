# Cross-compiling for aarch64 with Debian's toolchain (g++-aarch64-linux-gnu); the programs and
# tests run under qemu-aarch64. Header-only dependencies (Eigen, nlohmann-json) come from the host;
# GoogleTest must be built for aarch64 and named with CMAKE_PREFIX_PATH; the plug-in's libraries
# (libspeexdsp, libsndfile, libsoxr) are Debian's arm64 packages, installed beside the host's
# (multiarch, in /usr/lib/aarch64-linux-gnu) and found through the arm64 pkg-config.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_C_COMPILER aarch64-linux-gnu-gcc)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# The multiarch libraries live under / (in /usr/lib/aarch64-linux-gnu, the folder of this library
# architecture), beside the host's.
set(CMAKE_FIND_ROOT_PATH /usr/aarch64-linux-gnu /)
set(PKG_CONFIG_EXECUTABLE aarch64-linux-gnu-pkg-config)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)
# The cross toolchain's libc and libstdc++ first: the arm64 packages bring their own, which loop
# forever under qemu-aarch64 7.2 in places (WavReader.ReadsOnlyTheSamplesTheFileHolds), while the
# toolchain's run as they always have.
set(CMAKE_CROSSCOMPILING_EMULATOR qemu-aarch64 -L /usr/aarch64-linux-gnu -E LD_LIBRARY_PATH=/usr/aarch64-linux-gnu/lib)
