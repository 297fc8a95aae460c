# The soak (tests/robust/samba_soak_test.cpp) loads every core for its whole
# run: it runs alone, so that the tests with tight time-outs beside it are not
# starved of the CPU.
if(TEST robust_samba_soak_test)
  set_tests_properties(robust_samba_soak_test PROPERTIES RUN_SERIAL TRUE)
endif()
