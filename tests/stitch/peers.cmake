# OpenCV for the corner cross-check and the photographs (imread); skipped when absent.
find_package(OpenCV QUIET COMPONENTS core imgproc imgcodecs features2d video)
if(OpenCV_FOUND)
  target_include_directories(test_${name} PRIVATE ${OpenCV_INCLUDE_DIRS})
  target_link_libraries(test_${name} PRIVATE ${OpenCV_LIBS})
  target_compile_definitions(test_${name} PRIVATE PLN_HAVE_OPENCV=1)
else()
  message(STATUS "OpenCV not found: the stitch cross-checks skip")
endif()
