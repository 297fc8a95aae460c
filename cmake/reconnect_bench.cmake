# The reconnection benchmark (bench/reconnect.cpp) drives the Samba test
# harness, so it is linked with tests/support/samba.cpp (deferred: the
# benchmark programs are defined after the files of this folder are read).
function(vd3c_reconnect_bench_setup)
  if(TARGET bench_reconnect)
    target_sources(bench_reconnect PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/samba.cpp)
    target_include_directories(bench_reconnect PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
                               ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(bench_reconnect PRIVATE ${VD3C_WARN})
  endif()
endfunction()
if(VDSMB3C_BENCH)
  cmake_language(DEFER CALL vd3c_reconnect_bench_setup)
endif()
