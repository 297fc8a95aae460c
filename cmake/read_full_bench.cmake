# The read_full benchmark starts its Samba server with the test harness
# (tests/support/samba.cpp), which needs nothing of GoogleTest. The bench
# target is created after this file is read, hence the deferred call.
function(vd3c_read_full_bench_harness)
  if(TARGET bench_read_full)
    target_sources(bench_read_full PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/samba.cpp)
    target_include_directories(bench_read_full PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
  endif()
endfunction()
if(VDSMB3C_BENCH)
  cmake_language(DEFER CALL vd3c_read_full_bench_harness)
endif()
