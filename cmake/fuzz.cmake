# libFuzzer targets (tests/fuzz/*_fuzz.cpp), built only with clang and
# -DVDSMB3C_FUZZ=ON: the library's sources are compiled once more with
# coverage instrumentation (-fsanitize=fuzzer-no-link) plus ASan and UBSan,
# and each target is linked with -fsanitize=fuzzer. A bounded run of every
# target (its seed corpus once, then a short random phase with a fixed seed)
# is a CTest test labelled "fuzz"; scripts/fuzz runs long campaigns.
option(VDSMB3C_FUZZ "Build the libFuzzer targets and their bounded runs (clang only)" OFF)

if(VDSMB3C_FUZZ AND NOT CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  message(STATUS "VDSMB3C_FUZZ needs clang; the fuzz targets are not built")
endif()

if(VDSMB3C_FUZZ AND CMAKE_CXX_COMPILER_ID MATCHES "Clang")
  set(VD3C_FUZZ_FLAGS -fsanitize=address,undefined -fno-sanitize-recover=all
      -fno-omit-frame-pointer -g)
  file(GLOB_RECURSE VD3C_FUZZ_LIB_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/*.cpp)
  add_library(vd3c_fuzzlib STATIC ${VD3C_FUZZ_LIB_SOURCES} ${VD3C_YYJSON_OBJS})
  target_include_directories(vd3c_fuzzlib PUBLIC ${PROJECT_SOURCE_DIR}/include ${PROJECT_SOURCE_DIR}/src)
  target_include_directories(vd3c_fuzzlib SYSTEM PUBLIC ${VD3C_YYJSON_INC})
  target_compile_options(vd3c_fuzzlib PRIVATE ${VD3C_WARN} -fno-exceptions -fno-rtti
    -fno-threadsafe-statics -fsanitize=fuzzer-no-link ${VD3C_FUZZ_FLAGS})
  target_link_libraries(vd3c_fuzzlib PUBLIC ${VD3C_YYJSON_LINK})

  # Bounded run: runs per target and the cap of its random phase in seconds.
  set(VDSMB3C_FUZZ_RUNS 30000 CACHE STRING "libFuzzer runs of each bounded fuzz test")
  set(VDSMB3C_FUZZ_SECONDS 8 CACHE STRING "time cap of each bounded fuzz test's random phase")

  file(GLOB VD3C_FUZZ_TARGETS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/fuzz/*_fuzz.cpp)
  foreach(src ${VD3C_FUZZ_TARGETS})
    get_filename_component(base ${src} NAME_WE)
    string(REGEX REPLACE "_fuzz$" "" tname ${base})
    set(tgt fuzz_${tname})
    add_executable(${tgt} ${src})
    target_link_libraries(${tgt} PRIVATE vd3c_fuzzlib)
    target_compile_options(${tgt} PRIVATE ${VD3C_WARN} -fsanitize=fuzzer ${VD3C_FUZZ_FLAGS})
    target_link_options(${tgt} PRIVATE -fsanitize=fuzzer ${VD3C_FUZZ_FLAGS})
    if(VDSMB3C_TESTS)
      add_test(NAME fuzz_bounded_${tname}
        COMMAND ${PROJECT_SOURCE_DIR}/scripts/fuzz --bounded $<TARGET_FILE:${tgt}>
                ${PROJECT_SOURCE_DIR}/tests/fuzz/corpus/${tname}
                ${PROJECT_BINARY_DIR}/fuzz-work/${tname}
                ${VDSMB3C_FUZZ_RUNS} ${VDSMB3C_FUZZ_SECONDS})
      set_tests_properties(fuzz_bounded_${tname} PROPERTIES LABELS fuzz TIMEOUT 120)
    endif()
  endforeach()
endif()
