# The layering check of tests/build/linkage_test.cpp reads which source folder
# (which unit) each object of the static archive comes from: the archive's
# member names are bare file names (src/vd3c_sess/directory.cpp and
# src/vd3c_fake/directory.cpp are both "directory.cpp.o"), so the build
# writes the archive's object paths, in archive order, into a file the test
# reads. VDSMB3C_LAYERING_STRICT=ON (the default) makes an upward use fail the test; OFF,
# the test lists the uses and skips. The environment variable of the same
# name, set to 1 or 0 when the test runs, overrides the option.
option(VDSMB3C_LAYERING_STRICT "Fail the layering check on a unit that uses a higher one" ON)
if(VDSMB3C_TESTS AND TARGET build_linkage_test)
  file(GENERATE OUTPUT ${PROJECT_BINARY_DIR}/vd3c_static_objects.txt
    CONTENT "$<JOIN:$<TARGET_OBJECTS:vd3c_obj>;${VD3C_YYJSON_OBJS},\n>\n")
  if(VDSMB3C_LAYERING_STRICT)
    set(VD3C_LAYERING_STRICT_VALUE 1)
  else()
    set(VD3C_LAYERING_STRICT_VALUE 0)
  endif()
  target_compile_definitions(build_linkage_test PRIVATE
    VD3C_STATIC_OBJECTS="${PROJECT_BINARY_DIR}/vd3c_static_objects.txt"
    VD3C_LAYERING_STRICT=${VD3C_LAYERING_STRICT_VALUE})
endif()
