# The per-call benchmark drives the library through the sweep renderer's loop;
# without the renderer it is left out.
if(TARGET sweep_render)
  target_link_libraries(${name} PRIVATE sweep_render pln_static)
  target_compile_definitions(${name} PRIVATE PLN_SAMPLE_IMAGE="${CMAKE_SOURCE_DIR}/samples/street.jpg")
else()
  message(STATUS "sweep renderer not built: ${name} left out")
  set_target_properties(${name} PROPERTIES EXCLUDE_FROM_ALL TRUE)
endif()
