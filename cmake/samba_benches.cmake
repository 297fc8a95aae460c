# The benchmarks that measure against a local Samba drive the test harness
# (tests/support/samba.cpp), so each is linked with it. The benchmark
# programs are defined after the files of this folder are included, hence
# the deferred call at the end of the top-level directory.
function(vd3c_samba_bench target)
  if(TARGET ${target})
    target_sources(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/samba.cpp)
    target_include_directories(${target} PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    if(NOT target STREQUAL "bench_read_full")
      target_compile_options(${target} PRIVATE ${VD3C_WARN})
    endif()
  endif()
endfunction()

function(vd3c_samba_benches_setup)
  foreach(t bench_read_samba bench_read_cpu_samba bench_sessions_samba bench_large_folder
            bench_read_full bench_reconnect bench_session_memory bench_listing_lab
            bench_seek_player)
    vd3c_samba_bench(${t})
  endforeach()
  # bench_sessions_samba runs threads of its own.
  if(TARGET bench_sessions_samba)
    find_package(Threads REQUIRED)
    target_link_libraries(bench_sessions_samba PRIVATE Threads::Threads)
  endif()
  # bench_large_folder times the command-line tool as well.
  if(TARGET bench_large_folder)
    if(TARGET vdsmb3c_tool)
      add_dependencies(bench_large_folder vdsmb3c_tool)
      target_compile_definitions(bench_large_folder PRIVATE
        VD3C_TOOL_PATH="$<TARGET_FILE:vdsmb3c_tool>")
    else()
      target_compile_definitions(bench_large_folder PRIVATE VD3C_TOOL_PATH="vdsmb3c")
    endif()
  endif()
  # bench_reconnect reads the library's internal headers.
  if(TARGET bench_reconnect)
    target_include_directories(bench_reconnect PRIVATE ${PROJECT_SOURCE_DIR}/src)
  endif()
endfunction()
cmake_language(DEFER CALL vd3c_samba_benches_setup)
