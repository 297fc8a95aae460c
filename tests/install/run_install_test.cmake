# Installs the build into a prefix in a temporary folder (and once more with
# DESTDIR), checks the layout, and builds and runs a consumer against the
# installed tree through pkg-config and through find_package(vdsmb3c).
#
# -DBUILD_DIR -DSOURCE_DIR -DWORK_DIR -DLIBDIR -DC_COMPILER -DCXX_COMPILER
# -DEXTRA_FLAGS (sanitizer flags of a sanitizer build, else empty)
# -DDEFAULT_PREFIX (the configured install prefix)
# -DVERSION (the full version) -DSOVERSION (the ABI version of the SONAME)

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
set(headers include/vdsmb3c/vdsmb3c.h include/vdsmb3c/korvane-io.h include/vdsmb3c/vdrch.h
            include/vdsmb3c/vdffa.h)
foreach(f ${LIBDIR}/${libname} ${LIBDIR}/${libname}.${SOVERSION} ${LIBDIR}/${libname}.${VERSION}
          ${headers} bin/vdsmb3c ${LIBDIR}/pkgconfig/vdsmb3c.pc
          ${LIBDIR}/cmake/vdsmb3c/vdsmb3cConfig.cmake
          ${LIBDIR}/cmake/vdsmb3c/vdsmb3cConfigVersion.cmake
          ${LIBDIR}/cmake/vdsmb3c/vdsmb3cTargets.cmake)
  if(NOT EXISTS ${prefix}/${f})
    message(FATAL_ERROR "not installed: ${f}")
  endif()
endforeach()
# Nothing but the package's folder goes into include/.
file(GLOB loose ${prefix}/include/*.h)
if(loose)
  message(FATAL_ERROR "headers straight in include/: ${loose}")
endif()

# The plain name and the SONAME are links to the versioned file, and the
# SONAME is the one with the ABI version.
foreach(link ${libname} ${libname}.${SOVERSION})
  if(NOT IS_SYMLINK ${prefix}/${LIBDIR}/${link})
    message(FATAL_ERROR "${link} is not a symbolic link")
  endif()
  file(REAL_PATH ${prefix}/${LIBDIR}/${link} target)
  get_filename_component(target ${target} NAME)
  if(NOT target STREQUAL "${libname}.${VERSION}")
    message(FATAL_ERROR "${link} points to ${target}, not ${libname}.${VERSION}")
  endif()
endforeach()
find_program(READELF readelf REQUIRED)
run(${READELF} -d ${prefix}/${LIBDIR}/${libname}.${VERSION})
if(NOT RUN_OUT MATCHES "\\(SONAME\\)[^\n]*\\[${libname}\\.${SOVERSION}\\]")
  message(FATAL_ERROR "SONAME is not ${libname}.${SOVERSION}:\n${RUN_OUT}")
endif()
# The installed tool carries a run path relative to itself.
run(${READELF} -d ${prefix}/bin/vdsmb3c)
if(NOT RUN_OUT MATCHES "\\((RUNPATH|RPATH)\\)[^\n]*\\[\\$ORIGIN/\\.\\./${LIBDIR}\\]")
  message(FATAL_ERROR "the tool has no run path $ORIGIN/../${LIBDIR}:\n${RUN_OUT}")
endif()
if(NOT RUN_OUT MATCHES "\\(NEEDED\\)[^\n]*\\[${libname}\\.${SOVERSION}\\]")
  message(FATAL_ERROR "the tool does not need ${libname}.${SOVERSION}:\n${RUN_OUT}")
endif()

# The same files under DESTDIR with the configured prefix.
set(ENV{DESTDIR} ${WORK_DIR}/destdir)
run(${CMAKE_COMMAND} --install ${BUILD_DIR})
unset(ENV{DESTDIR})
set(dprefix ${WORK_DIR}/destdir/${DEFAULT_PREFIX})
foreach(f ${LIBDIR}/${libname} ${LIBDIR}/${libname}.${SOVERSION} ${headers} bin/vdsmb3c
          ${LIBDIR}/pkgconfig/vdsmb3c.pc ${LIBDIR}/cmake/vdsmb3c/vdsmb3cConfig.cmake)
  if(NOT EXISTS ${dprefix}/${f})
    message(FATAL_ERROR "not installed under DESTDIR: ${DEFAULT_PREFIX}/${f}")
  endif()
endforeach()

# Only the run-time component: the shared object and its SONAME link, the
# tool; none of the development files.
set(rprefix ${WORK_DIR}/runtime)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${rprefix} --component runtime)
foreach(f ${LIBDIR}/${libname}.${SOVERSION} ${LIBDIR}/${libname}.${VERSION} bin/vdsmb3c
          share/bash-completion/completions/vdsmb3c)
  if(NOT EXISTS ${rprefix}/${f})
    message(FATAL_ERROR "not in the runtime component: ${f}")
  endif()
endforeach()
foreach(f ${LIBDIR}/${libname} include ${LIBDIR}/pkgconfig)
  if(EXISTS ${rprefix}/${f})
    message(FATAL_ERROR "in the runtime component: ${f}")
  endif()
endforeach()
run(${rprefix}/bin/vdsmb3c selftest)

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

# 1. pkg-config, with the run path docs/building.md shows, so the program starts
# without LD_LIBRARY_PATH; once against the prefix and once against the
# DESTDIR tree (the .pc file finds its prefix from its own place). Both the
# existing include lines (<vdsmb3c.h>) and <vdsmb3c/vdsmb3c.h> compile.
find_program(PKG_CONFIG pkg-config REQUIRED)
file(WRITE ${WORK_DIR}/namespaced.c "#include <vdsmb3c/vdsmb3c.h>
#include <vdsmb3c/vdrch.h>
#include <stdio.h>
int main(void) { printf(\"%s\\n\", vdsmb3c_version()); return vdsmb3c_selftest(); }
")
foreach(tree ${prefix} ${dprefix})
  set(ENV{PKG_CONFIG_PATH} ${tree}/${LIBDIR}/pkgconfig)
  run(${PKG_CONFIG} --cflags vdsmb3c)
  string(STRIP "${RUN_OUT}" cflags)
  run(${PKG_CONFIG} --libs vdsmb3c)
  string(STRIP "${RUN_OUT}" libs)
  run(${PKG_CONFIG} --variable=libdir vdsmb3c)
  string(STRIP "${RUN_OUT}" pc_libdir)
  run(${PKG_CONFIG} --modversion vdsmb3c)
  string(STRIP "${RUN_OUT}" version)
  message(STATUS "pkg-config: vdsmb3c ${version}, cflags ${cflags}, libs ${libs}")
  if(NOT cflags MATCHES "/include/vdsmb3c")
    message(FATAL_ERROR "pkg-config --cflags does not name include/vdsmb3c: ${cflags}")
  endif()
  separate_arguments(cflags UNIX_COMMAND "${cflags}")
  separate_arguments(libs UNIX_COMMAND "${libs}")
  foreach(src ${SOURCE_DIR}/tests/install/consumer.c ${WORK_DIR}/namespaced.c)
    get_filename_component(stem ${src} NAME_WE)
    run(${C_COMPILER} -std=c11 -Wall -Wextra -Werror ${extra} ${cflags}
        -c ${src} -o ${WORK_DIR}/${stem}.o)
    run(${linker} ${extra} ${WORK_DIR}/${stem}.o ${libs} -Wl,-rpath,${pc_libdir}
        -o ${WORK_DIR}/${stem}-pc)
    run(${WORK_DIR}/${stem}-pc)
    message(STATUS "pkg-config consumer ${stem}: ${RUN_OUT}")
    run(${READELF} -d ${WORK_DIR}/${stem}-pc)
    if(NOT RUN_OUT MATCHES "\\(NEEDED\\)[^\n]*\\[${libname}\\.${SOVERSION}\\]")
      message(FATAL_ERROR "the consumer does not need the SONAME ${libname}.${SOVERSION}:\n${RUN_OUT}")
    endif()
  endforeach()
endforeach()
unset(ENV{PKG_CONFIG_PATH})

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
# The installed program finds the library through its run path.
set_target_properties(consumer PROPERTIES INSTALL_RPATH \"\${vdsmb3c_LIBDIR}\")
install(TARGETS consumer RUNTIME DESTINATION bin)
")
run(${CMAKE_COMMAND} -S ${proj} -B ${proj}/build
    -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_CXX_COMPILER=${CXX_COMPILER}
    "-DCMAKE_C_FLAGS=${EXTRA_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${EXTRA_FLAGS}")
run(${CMAKE_COMMAND} --build ${proj}/build)
run(${proj}/build/consumer)
message(STATUS "find_package consumer: ${RUN_OUT}")
# Installed elsewhere, it still starts (INSTALL_RPATH from the package).
run(${CMAKE_COMMAND} --install ${proj}/build --prefix ${WORK_DIR}/app)
run(${WORK_DIR}/app/bin/consumer)
message(STATUS "installed find_package consumer: ${RUN_OUT}")

file(REMOVE_RECURSE ${WORK_DIR})
