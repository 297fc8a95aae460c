# Cross build for 32-bit ARM Linux (Debian armhf: ARMv7-A, hard-float,
# Thumb-2) with Debian's cross compiler (g++-arm-linux-gnueabihf). The
# target's libraries come from the armhf packages installed beside the
# native ones (multiarch, /usr/lib/arm-linux-gnueabihf; scripts/deps --arm
# installs them). Test programs run under qemu-user (qemu-arm).
#
#   cmake -S . -B build-armhf \
#     -DCMAKE_TOOLCHAIN_FILE=cmake/toolchains/arm-linux-gnueabihf.cmake
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR armv7l)
set(VD3C_CROSS_TRIPLE arm-linux-gnueabihf)
set(VD3C_CROSS_QEMU qemu-arm)
include(${CMAKE_CURRENT_LIST_DIR}/debian-cross.cmake)
