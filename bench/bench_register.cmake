# The registration benchmarks run side by side with OpenCV; without it they are left out.
include(${CMAKE_CURRENT_LIST_DIR}/opencv_peer.cmake)
pln_bench_opencv(${name} core imgproc imgcodecs features2d)
