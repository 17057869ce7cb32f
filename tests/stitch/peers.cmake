# OpenCV for the corner cross-check and the photographs (imread); skipped when absent.
find_package(OpenCV QUIET COMPONENTS core imgproc imgcodecs features2d video)
if(OpenCV_FOUND)
  target_include_directories(test_${name} PRIVATE ${OpenCV_INCLUDE_DIRS})
  target_link_libraries(test_${name} PRIVATE ${OpenCV_LIBS})
  target_compile_definitions(test_${name} PRIVATE PLN_HAVE_OPENCV=1)
else()
  message(STATUS "OpenCV not found: the stitch cross-checks skip")
endif()
# Frames rendered at known rotations by the sweep tool's renderer (built when
# libjpeg and libpng are found).
if(TARGET sweep_render)
  target_link_libraries(test_${name} PRIVATE sweep_render)
  target_compile_definitions(test_${name} PRIVATE PLN_HAVE_SWEEP_RENDER=1)
endif()
