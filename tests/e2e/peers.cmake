# Sweeps rendered by the sweep tool's renderer and driven by its loop (built when
# libjpeg and libpng are found); the library after the renderer, whose loop calls it.
if(TARGET sweep_render)
  target_link_libraries(test_${name} PRIVATE sweep_render pln_static)
  target_compile_definitions(test_${name} PRIVATE PLN_HAVE_SWEEP_RENDER=1
    PLN_SAMPLE_IMAGE="${CMAKE_SOURCE_DIR}/samples/street.jpg")
endif()
