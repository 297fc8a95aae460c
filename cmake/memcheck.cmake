# valgrind memcheck over a representative part of the suite, in the g++
# build without sanitizers: the fake-server end-to-end program, one Samba
# session program, the out-of-memory sweep and the transport faults. Any
# memcheck error or leak fails the test.
if(VDSMB3C_TESTS AND NOT VDSMB3C_SANITIZE AND CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  find_program(VD3C_VALGRIND valgrind)
  if(VD3C_VALGRIND)
    set(VD3C_MEMCHECK ${VD3C_VALGRIND} -q --error-exitcode=1 --leak-check=full
        --errors-for-leak-kinds=definite,indirect,possible --track-fds=no)
    foreach(prog vd3c_fake_client_e2e_test samba_session_test robust_oom_test
                 robust_peer_faults_test)
      if(TARGET ${prog})
        set(args "")
        if(prog STREQUAL "robust_oom_test")
          # One sweep through the reconnect path under valgrind (the two
          # others, several times slower, run in the normal and sanitizer
          # builds), and the several-sessions sweep only there too, so the
          # program stays well within its time-out on a loaded machine.
          set(args "--gtest_filter=-*/drops_user:*/drops_user_sealed:OomSessions.*")
        endif()
        add_test(NAME memcheck_${prog} COMMAND ${VD3C_MEMCHECK} $<TARGET_FILE:${prog}> ${args})
        set_tests_properties(memcheck_${prog} PROPERTIES TIMEOUT 600 LABELS memcheck)
        if(prog MATCHES "samba")
          set_tests_properties(memcheck_${prog} PROPERTIES LABELS "memcheck;samba")
        endif()
      endif()
    endforeach()
  endif()
endif()
