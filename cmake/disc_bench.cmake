# The discovery benchmark builds the test network of tests/support/lan.cpp,
# so it is linked with it (deferred: the benchmark programs are defined after
# the files of this folder are included).
function(vd3c_disc_bench_setup)
  if(TARGET bench_discovery)
    target_sources(bench_discovery PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/lan.cpp)
    target_include_directories(bench_discovery PRIVATE ${PROJECT_SOURCE_DIR}/tests/support
      ${PROJECT_SOURCE_DIR}/src)
    target_compile_options(bench_discovery PRIVATE ${VD3C_WARN})
    find_package(Threads REQUIRED)
    target_link_libraries(bench_discovery PRIVATE Threads::Threads)
  endif()
endfunction()
cmake_language(DEFER CALL vd3c_disc_bench_setup)
