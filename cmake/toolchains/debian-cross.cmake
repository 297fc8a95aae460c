# Shared part of the Debian multiarch cross toolchains (included by
# aarch64-linux-gnu.cmake and arm-linux-gnueabihf.cmake, which set
# VD3C_CROSS_TRIPLE and VD3C_CROSS_QEMU first).
#
# Debian's cross compilers search the multiarch folders of their target
# (/usr/lib/<triple>, /usr/include/<triple>) on their own; CMake's package
# search follows CMAKE_LIBRARY_ARCHITECTURE, so find_package(GTest) and
# find_package(yyjson) find the target's configuration files, never the
# build machine's.
set(CMAKE_C_COMPILER ${VD3C_CROSS_TRIPLE}-gcc)
set(CMAKE_CXX_COMPILER ${VD3C_CROSS_TRIPLE}-g++)
set(CMAKE_LIBRARY_ARCHITECTURE ${VD3C_CROSS_TRIPLE})
set(PKG_CONFIG_EXECUTABLE ${VD3C_CROSS_TRIPLE}-pkg-config CACHE FILEPATH "")

# Programs and libraries of the target only; tools (cmake, qemu) of the host.
set(CMAKE_FIND_ROOT_PATH /usr/${VD3C_CROSS_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE BOTH)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE BOTH)

# ctest runs every test program through qemu-user. The target's dynamic
# loader and libraries are those of the multiarch packages (/lib/<triple>),
# which qemu finds without a prefix. The tool's tests start the tool through
# the same emulator (VD3C_EMULATOR).
find_program(VD3C_QEMU ${VD3C_CROSS_QEMU})
if(VD3C_QEMU)
  set(CMAKE_CROSSCOMPILING_EMULATOR ${VD3C_QEMU})
endif()
