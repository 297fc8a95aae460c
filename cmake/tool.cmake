# The command-line tool vdsmb3c (tools/), linked against the shared object,
# its installation, and its tests: end to end against the fake server and
# Samba (tests/tool/*_test.cpp), the install tree with a consumer built
# through pkg-config and through find_package, and the README's C example.
include(GNUInstallDirs)
option(VDSMB3C_TOOL "Build the command-line tool vdsmb3c" ON)

if(VDSMB3C_TOOL)
  file(GLOB VD3C_TOOL_SOURCES CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tools/*.cpp)
  add_executable(vdsmb3c_tool ${VD3C_TOOL_SOURCES})
  set_target_properties(vdsmb3c_tool PROPERTIES
    OUTPUT_NAME vdsmb3c
    RUNTIME_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/bin
    INSTALL_RPATH "$ORIGIN/../${CMAKE_INSTALL_LIBDIR}")
  target_link_libraries(vdsmb3c_tool PRIVATE vdsmb3c)
  target_compile_options(vdsmb3c_tool PRIVATE ${VD3C_WARN})
  target_compile_definitions(vdsmb3c_tool PRIVATE VDSMB3C_TOOL_VERSION="${PROJECT_VERSION}")
  # The run path finds the library of the same installation wherever the
  # prefix is (and wherever it is moved); for /usr it is harmless.
  install(TARGETS vdsmb3c_tool RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT runtime)
  # bash completion: commands, options and local paths.
  install(FILES ${PROJECT_SOURCE_DIR}/tools/completion/vdsmb3c.bash
          DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME vdsmb3c COMPONENT runtime)
endif()

if(VDSMB3C_TESTS AND VDSMB3C_TOOL)
  # Tests of the tool find it through VD3C_TOOL_PATH; its own parsers are
  # compiled into them as well.
  file(GLOB VD3C_TOOL_TESTS CONFIGURE_DEPENDS ${PROJECT_SOURCE_DIR}/tests/tool/*_test.cpp)
  foreach(src ${VD3C_TOOL_TESTS})
    file(RELATIVE_PATH rel ${PROJECT_SOURCE_DIR}/tests ${src})
    string(REGEX REPLACE "\\.cpp$" "" name ${rel})
    string(REPLACE "/" "_" name ${name})
    if(TARGET ${name})
      add_dependencies(${name} vdsmb3c_tool)
      target_compile_definitions(${name} PRIVATE VD3C_TOOL_PATH="$<TARGET_FILE:vdsmb3c_tool>")
      target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tools)
      target_sources(${name} PRIVATE ${PROJECT_SOURCE_DIR}/tools/address.cpp
        ${PROJECT_SOURCE_DIR}/tools/format.cpp ${PROJECT_SOURCE_DIR}/tools/messages.cpp)
    endif()
  endforeach()

  # Install into a temporary folder and build two consumers against it: one
  # through pkg-config, one through find_package(vdsmb3c); both run against
  # the fake server. The README's C example is compiled and linked as well.
  set(VD3C_CONSUMER_FLAGS "")
  if(VDSMB3C_SANITIZE)
    set(VD3C_CONSUMER_FLAGS "-fsanitize=address,undefined")
  endif()
  add_test(NAME install_consumer
    COMMAND ${CMAKE_COMMAND}
      -DBUILD_DIR=${PROJECT_BINARY_DIR}
      -DSOURCE_DIR=${PROJECT_SOURCE_DIR}
      -DC_COMPILER=${CMAKE_C_COMPILER}
      -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
      -DEXTRA_FLAGS=${VD3C_CONSUMER_FLAGS}
      -DWORK_DIR=${PROJECT_BINARY_DIR}/install-test
      -DLIBDIR=${CMAKE_INSTALL_LIBDIR}
      -DDEFAULT_PREFIX=${CMAKE_INSTALL_PREFIX}
      -DVERSION=${PROJECT_VERSION}
      -DSOVERSION=${VDSMB3C_SOVERSION}
      -P ${PROJECT_SOURCE_DIR}/tests/install/run_install_test.cmake)
  set_tests_properties(install_consumer PROPERTIES TIMEOUT 600)

  # The C example of the README compiles and links against the shared object,
  # and the fake tree example of docs/fake-server.md loads.
  add_test(NAME readme_example
    COMMAND ${CMAKE_COMMAND}
      -DREADME=${PROJECT_SOURCE_DIR}/README.md
      -DFAKE_DOC=${PROJECT_SOURCE_DIR}/docs/fake-server.md
      -DINCLUDE_DIR=${PROJECT_SOURCE_DIR}/include
      -DLIB=$<TARGET_FILE:vdsmb3c>
      -DTOOL=$<TARGET_FILE:vdsmb3c_tool>
      -DC_COMPILER=${CMAKE_C_COMPILER}
      -DCXX_COMPILER=${CMAKE_CXX_COMPILER}
      -DEXTRA_FLAGS=${VD3C_CONSUMER_FLAGS}
      -DWORK_DIR=${PROJECT_BINARY_DIR}/readme-example
      -P ${PROJECT_SOURCE_DIR}/tests/install/readme_example.cmake)
  set_tests_properties(readme_example PROPERTIES TIMEOUT 120)
endif()
