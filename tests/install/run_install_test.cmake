# Installs the build into a prefix in a temporary folder (and once more with
# DESTDIR), checks the layout, and builds and runs a consumer against the
# installed tree through pkg-config and through find_package(vdsmb3c).
#
# -DBUILD_DIR -DSOURCE_DIR -DWORK_DIR -DLIBDIR -DC_COMPILER -DCXX_COMPILER
# -DEXTRA_FLAGS (sanitizer flags of a sanitizer build, else empty)
# -DDEFAULT_PREFIX (the configured install prefix)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " cmd "${ARGN}")
    message(FATAL_ERROR "failed (${rc}): ${cmd}\n${out}\n${err}")
  endif()
  set(RUN_OUT "${out}" PARENT_SCOPE)
endfunction()

file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

set(libname libkorvane-veldramontika-smb-v3-file-client.so)
foreach(f ${LIBDIR}/${libname} include/vdsmb3c.h include/korvane-io.h include/vdrch.h
          include/vdffa.h bin/vdsmb3c ${LIBDIR}/pkgconfig/vdsmb3c.pc
          ${LIBDIR}/cmake/vdsmb3c/vdsmb3cConfig.cmake
          ${LIBDIR}/cmake/vdsmb3c/vdsmb3cConfigVersion.cmake
          ${LIBDIR}/cmake/vdsmb3c/vdsmb3cTargets.cmake)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()

# The same files under DESTDIR with the configured prefix.
set(ENV{DESTDIR} ${WORK_DIR}/destdir)
run(${CMAKE_COMMAND} --install ${BUILD_DIR})
unset(ENV{DESTDIR})
foreach(f ${LIBDIR}/${libname} include/vdsmb3c.h bin/vdsmb3c ${LIBDIR}/pkgconfig/vdsmb3c.pc)
  if(NOT EXISTS ${WORK_DIR}/destdir/${DEFAULT_PREFIX}/${f})
    message(FATAL_ERROR "not installed under DESTDIR: ${DEFAULT_PREFIX}/${f}")
  endif()
endforeach()

# The installed tool finds the installed library through its run path.
run(${prefix}/bin/vdsmb3c --version)
if(NOT RUN_OUT MATCHES "^vdsmb3c [0-9.]+ \\(library [0-9.]+\\)")
  message(FATAL_ERROR "unexpected --version output: ${RUN_OUT}")
endif()
run(${prefix}/bin/vdsmb3c selftest)

# A sanitizer build's library needs the sanitizer runtimes, whose C++ parts
# only the C++ driver links.
if(EXTRA_FLAGS)
  set(linker ${CXX_COMPILER})
else()
  set(linker ${C_COMPILER})
endif()
separate_arguments(extra UNIX_COMMAND "${EXTRA_FLAGS}")

# 1. pkg-config
find_program(PKG_CONFIG pkg-config REQUIRED)
set(ENV{PKG_CONFIG_PATH} ${prefix}/${LIBDIR}/pkgconfig)
run(${PKG_CONFIG} --cflags vdsmb3c)
string(STRIP "${RUN_OUT}" cflags)
run(${PKG_CONFIG} --libs vdsmb3c)
string(STRIP "${RUN_OUT}" libs)
run(${PKG_CONFIG} --modversion vdsmb3c)
string(STRIP "${RUN_OUT}" version)
message(STATUS "pkg-config: vdsmb3c ${version}, cflags ${cflags}, libs ${libs}")
separate_arguments(cflags UNIX_COMMAND "${cflags}")
separate_arguments(libs UNIX_COMMAND "${libs}")
run(${C_COMPILER} -std=c11 -Wall -Wextra -Werror ${extra} ${cflags}
    -c ${SOURCE_DIR}/tests/install/consumer.c -o ${WORK_DIR}/consumer.o)
run(${linker} ${extra} ${WORK_DIR}/consumer.o ${libs} -o ${WORK_DIR}/consumer-pc)
set(ENV{LD_LIBRARY_PATH} ${prefix}/${LIBDIR})
run(${WORK_DIR}/consumer-pc)
message(STATUS "pkg-config consumer: ${RUN_OUT}")
unset(ENV{LD_LIBRARY_PATH})

# 2. find_package(vdsmb3c) with the imported target vdsmb3c::vdsmb3c
set(proj ${WORK_DIR}/cmake-consumer)
file(MAKE_DIRECTORY ${proj})
file(COPY ${SOURCE_DIR}/tests/install/consumer.c DESTINATION ${proj})
if(EXTRA_FLAGS)
  set(langs "C CXX")
  set(link_lang "set_target_properties(consumer PROPERTIES LINKER_LANGUAGE CXX)")
else()
  set(langs "C")
  set(link_lang "")
endif()
file(WRITE ${proj}/CMakeLists.txt "cmake_minimum_required(VERSION 3.22)
project(consumer LANGUAGES ${langs})
find_package(vdsmb3c 1.0 REQUIRED CONFIG)
if(NOT TARGET vdsmb3c::vdsmb3c)
  message(FATAL_ERROR \"no target vdsmb3c::vdsmb3c\")
endif()
add_executable(consumer consumer.c)
target_link_libraries(consumer PRIVATE vdsmb3c::vdsmb3c)
${link_lang}
")
run(${CMAKE_COMMAND} -S ${proj} -B ${proj}/build
    -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_C_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
run(${CMAKE_COMMAND} --build ${proj}/build)
run(${proj}/build/consumer)
message(STATUS "find_package consumer: ${RUN_OUT}")

file(REMOVE_RECURSE ${WORK_DIR})
