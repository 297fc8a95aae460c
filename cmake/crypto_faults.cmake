# Self-test fault injection: for each fault the crypto sources are compiled
# again with VD3C_CRYPTO_FAULT=<vector>, linked ahead of the library archive
# (so the archive's own crypto objects are not pulled in), and the program
# checks that the self-test names that vector first. The shipped library is
# never built with the define.
if(VDSMB3C_TESTS)
  file(GLOB VD3C_CRYPTO_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/src/vd3c_crypto/*.cpp)
  # 1: SHA-256 final without the length field; 8: RC4 stream starting at
  # i = 1; 14: SMB 3.0 KDF without the separator; 22: CCM open without the
  # tag check.
  foreach(fault 1 8 14 22)
    set(tgt vd3c_crypto_fault_${fault})
    add_executable(${tgt} ${PROJECT_SOURCE_DIR}/tests/vd3c_crypto/selftest_fault_main.cpp
      ${VD3C_CRYPTO_SOURCES})
    target_compile_definitions(${tgt} PRIVATE VD3C_CRYPTO_FAULT=${fault})
    target_compile_options(${tgt} PRIVATE ${VD3C_WARN} -fno-exceptions -fno-rtti)
    target_link_libraries(${tgt} PRIVATE vd3c_static Threads::Threads)
    add_test(NAME crypto_fault_${fault} COMMAND ${tgt})
    set_tests_properties(crypto_fault_${fault} PROPERTIES TIMEOUT 120)
  endforeach()
endif()
