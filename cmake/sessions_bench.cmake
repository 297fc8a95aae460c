# The several-sessions throughput benchmark (bench/sessions_samba.cpp) drives
# the Samba test harness, so it is linked with tests/support/samba.cpp, as
# the read benchmark is (cmake/read_samba.cmake).
function(vd3c_sessions_bench_setup)
  if(TARGET bench_sessions_samba)
    target_sources(bench_sessions_samba PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/samba.cpp)
    target_include_directories(bench_sessions_samba PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    target_compile_options(bench_sessions_samba PRIVATE ${VD3C_WARN})
    find_package(Threads REQUIRED)
    target_link_libraries(bench_sessions_samba PRIVATE Threads::Threads)
  endif()
endfunction()
cmake_language(DEFER CALL vd3c_sessions_bench_setup)
