# The sweep renderer and the sweep tool of tools/ (built when libjpeg and libpng are found).
if(TARGET sweep_render)
  target_link_libraries(test_${name} PRIVATE sweep_render)
  target_compile_definitions(test_${name} PRIVATE PLN_HAVE_SWEEP_RENDER=1)
  # The tool runs natively only: skipped when cross-compiling.
  if(NOT CMAKE_CROSSCOMPILING)
    add_test(NAME SweepTool.RecordThenReplay COMMAND ${CMAKE_COMMAND} -DTOOL=$<TARGET_FILE:pln_sweep>
      -DPROBE=$<TARGET_FILE:image_probe>
      -DSAMPLE=${CMAKE_SOURCE_DIR}/samples/street.jpg -DDIR=${CMAKE_CURRENT_BINARY_DIR}/sweep_tool_run
      -P ${CMAKE_CURRENT_SOURCE_DIR}/tools/tool_run.cmake)
    set_tests_properties(SweepTool.RecordThenReplay PROPERTIES ${PLN_TEST_PROPERTIES})
    # A capture recorded with frames and previews as PPM replays to the bytes of
    # its run (the raw panorama and thumbnail), with and without a face.
    add_test(NAME SweepTool.RawReplayGivesTheRunsBytes COMMAND ${CMAKE_COMMAND}
      -DHOST=$<TARGET_FILE:pln_sweep> -DPASTE=$<TARGET_FILE:paste_photo>
      -DSAMPLE=${CMAKE_SOURCE_DIR}/samples/street.jpg -DDATA=${CMAKE_SOURCE_DIR}/../shared/data
      -DDIR=${CMAKE_CURRENT_BINARY_DIR}/sweep_tool_replay
      -P ${CMAKE_CURRENT_SOURCE_DIR}/tools/tool_replay.cmake)
    set_tests_properties(SweepTool.RawReplayGivesTheRunsBytes PROPERTIES ${PLN_TEST_PROPERTIES})
  endif()
  # The same tool against a stand-in of the exports that hands out a result.
  add_library(pln_stub STATIC ${CMAKE_CURRENT_SOURCE_DIR}/tools/stub_library.c)
  target_include_directories(pln_stub PRIVATE ${CMAKE_SOURCE_DIR}/include)
  target_link_libraries(pln_stub PRIVATE Threads::Threads)
  add_executable(pln_sweep_stub ${CMAKE_SOURCE_DIR}/tools/pln_sweep.cpp)
  target_link_libraries(pln_sweep_stub PRIVATE sweep_render pln_stub)
  if(NOT CMAKE_CROSSCOMPILING)
    add_test(NAME SweepTool.OutputsOfTheLibrary COMMAND ${CMAKE_COMMAND}
      -DTOOL=$<TARGET_FILE:pln_sweep_stub> -DPROBE=$<TARGET_FILE:image_probe>
      -DSAMPLE=${CMAKE_SOURCE_DIR}/samples/street.jpg
      -DDIR=${CMAKE_CURRENT_BINARY_DIR}/sweep_tool_stub
      -P ${CMAKE_CURRENT_SOURCE_DIR}/tools/tool_stub.cmake)
    set_tests_properties(SweepTool.OutputsOfTheLibrary PROPERTIES ${PLN_TEST_PROPERTIES})
  endif()
  add_dependencies(test_${name} pln_sweep pln_sweep_stub image_probe paste_photo)
else()
  message(STATUS "sweep renderer not built: its tests skip")
endif()
# face_forward's align command against the aligner (native runs only).
if(TARGET face_forward AND NOT CMAKE_CROSSCOMPILING)
  target_compile_definitions(test_${name} PRIVATE PLN_FACE_FORWARD="$<TARGET_FILE:face_forward>")
  add_dependencies(test_${name} face_forward)
endif()
