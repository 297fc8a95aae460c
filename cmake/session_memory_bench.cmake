# The session memory benchmark (bench/session_memory.cpp) measures against a
# local Samba as well as the fake server, so it is linked with the test
# harness tests/support/samba.cpp, as the other Samba benchmarks are
# (cmake/read_samba.cmake, cmake/sessions_bench.cmake).
function(vd3c_session_memory_bench_setup)
  if(TARGET bench_session_memory)
    target_sources(bench_session_memory PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/samba.cpp)
    target_include_directories(bench_session_memory PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    target_compile_options(bench_session_memory PRIVATE ${VD3C_WARN})
  endif()
endfunction()
cmake_language(DEFER CALL vd3c_session_memory_bench_setup)
