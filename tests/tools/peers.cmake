# The sweep renderer of tools/ (built when libjpeg and libpng are found).
if(TARGET sweep_render)
  target_link_libraries(test_${name} PRIVATE sweep_render)
  target_compile_definitions(test_${name} PRIVATE PLN_HAVE_SWEEP_RENDER=1)
else()
  message(STATUS "sweep renderer not built: its tests skip")
endif()
