# OpenCV's Haar frontal-face cascade as the held-out detection baseline;
# the baseline is left out when OpenCV or the cascade file is absent.
find_package(OpenCV QUIET COMPONENTS core imgproc objdetect)
set(PLN_HAAR_CASCADE /usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml)
if(OpenCV_FOUND AND EXISTS ${PLN_HAAR_CASCADE})
  target_include_directories(test_${name} PRIVATE ${OpenCV_INCLUDE_DIRS})
  target_link_libraries(test_${name} PRIVATE ${OpenCV_LIBS})
  target_compile_definitions(test_${name} PRIVATE PLN_HAAR_CASCADE="${PLN_HAAR_CASCADE}")
else()
  message(STATUS "OpenCV objdetect or the Haar cascade not found: the face baseline is left out")
endif()
