# OpenCV's DNN module for the whole-network cross-checks; skipped when absent.
find_package(OpenCV QUIET COMPONENTS core dnn)
if(OpenCV_FOUND)
  target_include_directories(test_${name} PRIVATE ${OpenCV_INCLUDE_DIRS})
  target_link_libraries(test_${name} PRIVATE ${OpenCV_LIBS})
  target_compile_definitions(test_${name} PRIVATE PLN_HAVE_OPENCV_DNN=1)
else()
  message(STATUS "OpenCV DNN not found: the network cross-checks skip")
endif()
