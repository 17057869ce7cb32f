# The flow benchmark runs side by side with OpenCV's dense inverse search; without it, it is left out.
include(${CMAKE_CURRENT_LIST_DIR}/opencv_peer.cmake)
pln_bench_opencv(${name} core imgproc imgcodecs video)
