# The large-folder benchmark (bench/large_folder.cpp) drives the Samba test
# harness and runs the command-line tool, so it is linked with
# tests/support/samba.cpp and told where the tool is. The benchmark programs
# are defined after the files of this folder are included, hence the
# deferred call.
function(vd3c_large_folder_bench_setup)
  if(TARGET bench_large_folder)
    target_sources(bench_large_folder PRIVATE ${PROJECT_SOURCE_DIR}/tests/support/samba.cpp)
    target_include_directories(bench_large_folder PRIVATE ${PROJECT_SOURCE_DIR}/tests/support)
    target_compile_options(bench_large_folder PRIVATE ${VD3C_WARN})
    if(TARGET vdsmb3c_tool)
      add_dependencies(bench_large_folder vdsmb3c_tool)
      target_compile_definitions(bench_large_folder PRIVATE
        VD3C_TOOL_PATH="$<TARGET_FILE:vdsmb3c_tool>")
    else()
      target_compile_definitions(bench_large_folder PRIVATE VD3C_TOOL_PATH="vdsmb3c")
    endif()
  endif()
endfunction()
cmake_language(DEFER CALL vd3c_large_folder_bench_setup)
