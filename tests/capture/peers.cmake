# Rendered sweeps from the sweep tool's renderer (built when libjpeg and libpng are found).
if(TARGET sweep_render)
  target_link_libraries(test_${name} PRIVATE sweep_render)
  target_compile_definitions(test_${name} PRIVATE PLN_HAVE_SWEEP_RENDER=1
    PLN_SAMPLE_IMAGE="${CMAKE_SOURCE_DIR}/samples/street.jpg")
endif()
