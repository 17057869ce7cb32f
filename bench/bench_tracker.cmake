# The tracker benchmark runs side by side with OpenCV's Lucas-Kanade; without it it is left out.
find_package(JPEG)
include(${CMAKE_CURRENT_LIST_DIR}/opencv_peer.cmake)
pln_bench_opencv(${name} core imgproc video)
# The photograph is read with the tests' JPEG reader.
target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR}/tests)
if(OpenCV_FOUND AND JPEG_FOUND)
  target_link_libraries(${name} PRIVATE JPEG::JPEG)
  target_compile_definitions(${name} PRIVATE PLN_HAVE_JPEG=1)
endif()
