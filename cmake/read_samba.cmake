# The end-to-end read benchmark (bench/read_samba.cpp) drives the Samba test
# harness, so it is linked with tests/support/samba.cpp. The benchmark
# programs are defined after the files of this folder are included, hence
# the deferred call at the end of the top-level directory.
function(vd3c_read_samba_bench_setup)
  if(TARGET bench_read_samba)
    target_sources(bench_read_samba PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/samba.cpp)
    target_include_directories(bench_read_samba PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    target_compile_options(bench_read_samba PRIVATE ${VD3C_WARN})
  endif()
endfunction()
cmake_language(DEFER CALL vd3c_read_samba_bench_setup)
