# The manual pages: vdsmb3c(1), generated from the tool's help texts when the
# tool is built, and vdsmb3c(3), the library's page (docs/man/vdsmb3c.3,
# written in man(7)). Installed under share/man; the test man_pages renders
# both and fails on any warning of the formatter.
include(GNUInstallDirs)
# Declared here as in tool.cmake, which is included after this file.
option(VDSMB3C_TOOL "Build the command-line tool vdsmb3c" ON)
set(VD3C_MAN3 ${PROJECT_SOURCE_DIR}/docs/man/vdsmb3c.3)
install(FILES ${VD3C_MAN3} DESTINATION ${CMAKE_INSTALL_MANDIR}/man3 COMPONENT development)
if(VDSMB3C_TOOL)
  set(VD3C_MAN1 ${PROJECT_BINARY_DIR}/man/vdsmb3c.1)
  add_custom_command(OUTPUT ${VD3C_MAN1}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${PROJECT_BINARY_DIR}/man
    COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:vdsmb3c_tool> -DOUT=${VD3C_MAN1}
            "-DEMULATOR=${CMAKE_CROSSCOMPILING_EMULATOR}"
            -DVERSION=${PROJECT_VERSION}
            -P ${PROJECT_SOURCE_DIR}/cmake/scripts/man_from_help.cmake
    DEPENDS vdsmb3c_tool ${PROJECT_SOURCE_DIR}/cmake/scripts/man_from_help.cmake
    COMMENT "vdsmb3c(1) from the tool's help texts")
  add_custom_target(vdsmb3c_man ALL DEPENDS ${VD3C_MAN1})
  install(FILES ${VD3C_MAN1} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT runtime)
endif()
find_program(VD3C_MAN man)
if(VD3C_MAN AND VDSMB3C_TESTS)
  add_test(NAME man_pages
    COMMAND ${CMAKE_COMMAND} -DMAN=${VD3C_MAN} "-DPAGES=${VD3C_MAN3};${VD3C_MAN1}"
            -P ${PROJECT_SOURCE_DIR}/cmake/scripts/man_render.cmake)
endif()
# The documents test reads the tool's help texts.
if(VDSMB3C_TOOL AND TARGET build_docs_test)
  set_tests_properties(build_docs_test PROPERTIES ENVIRONMENT "VD3C_TOOL=$<TARGET_FILE:vdsmb3c_tool>")
endif()
