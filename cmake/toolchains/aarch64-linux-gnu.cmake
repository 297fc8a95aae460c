# Cross build for 64-bit ARM Linux (Debian arm64) with Debian's cross
# compiler (g++-aarch64-linux-gnu). The target's libraries (yyjson,
# GoogleTest, Google Benchmark, OpenSSL) come from the arm64 packages
# installed beside the native ones (multiarch, /usr/lib/aarch64-linux-gnu;
# scripts/deps --arm installs them). Test programs run under qemu-user, so
# ctest runs them as it runs native ones.
#
#   cmake -S . -B build-aarch64 \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/aarch64-linux-gnu.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(VD3C_CROSS_TRIPLE aarch64-linux-gnu)
set(VD3C_CROSS_QEMU qemu-aarch64)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
