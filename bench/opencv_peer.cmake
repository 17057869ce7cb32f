# pln_bench_opencv(target modules...): links the OpenCV modules named into a
# benchmark timed against OpenCV, with the test data folder; without OpenCV the
# benchmark is left out of the default build. OpenCV_FOUND stays set for the caller.
macro(pln_bench_opencv target)
  find_package(OpenCV QUIET COMPONENTS ${ARGN})
  if(OpenCV_FOUND)
    target_include_directories(${target} PRIVATE ${OpenCV_INCLUDE_DIRS})
    target_link_libraries(${target} PRIVATE ${OpenCV_LIBS})
    target_compile_definitions(${target} PRIVATE PLN_DEFAULT_TEST_DATA="${CMAKE_SOURCE_DIR}/../shared/data")
  else()
    message(STATUS "OpenCV not found: ${target} left out")
    set_target_properties(${target} PROPERTIES EXCLUDE_FROM_ALL TRUE)
  endif()
endmacro()
