# One pair registration beside OpenCV's feature pipeline on frames rendered
# from the street photograph; without OpenCV or the renderer it is left out.
include(${CMAKE_CURRENT_LIST_DIR}/opencv_peer.cmake)
pln_bench_opencv(${name} core imgproc features2d calib3d)
if(TARGET sweep_render)
  target_link_libraries(${name} PRIVATE sweep_render)
else()
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
endif()
