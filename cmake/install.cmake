# Install rules: the shared library, its public header, a CMake package
# (vantor_pallanor::vantor_pallanor) and a pkg-config file.
#
# The platform stand-ins (libvzbase.so, liblog.so) install beside the library
# on every target but Android: a phone brings its own log library and the
# maker's base library, a desktop or an Arm Linux board has neither.
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(PLN_PACKAGE_VERSION 1.6.125235105.175)
if(ANDROID)
  set(PLN_STANDINS_DEFAULT OFF)
else()
  set(PLN_STANDINS_DEFAULT ON)
endif()
option(PLN_INSTALL_STANDINS "Install the platform stand-ins beside the library"
  ${PLN_STANDINS_DEFAULT})

if(PLN_TEST_HOOKS OR PLN_SANITIZE OR PLN_TSAN OR PLN_FUZZ)
  install(CODE "message(WARNING \"This build has test hooks or sanitizers compiled in; \
for shipping configure with -DPLN_TEST_HOOKS=OFF and no sanitizer.\")")
endif()

set(PLN_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/vantor_pallanor)
install(TARGETS vantor_pallanor EXPORT vantor_pallanorTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(FILES ${CMAKE_SOURCE_DIR}/include/vantor_pallanor.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(PLN_INSTALL_STANDINS)
  install(TARGETS vzbase plnlog LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR})
  # The library finds the stand-ins in its own folder.
  set_target_properties(vantor_pallanor PROPERTIES INSTALL_RPATH "$ORIGIN")
endif()

install(EXPORT vantor_pallanorTargets NAMESPACE vantor_pallanor::
  DESTINATION ${PLN_CMAKE_DIR})
configure_package_config_file(${CMAKE_SOURCE_DIR}/cmake/vantor_pallanorConfig.cmake.in
  ${CMAKE_BINARY_DIR}/vantor_pallanorConfig.cmake INSTALL_DESTINATION ${PLN_CMAKE_DIR})
write_basic_package_version_file(${CMAKE_BINARY_DIR}/vantor_pallanorConfigVersion.cmake
  VERSION ${PLN_PACKAGE_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_BINARY_DIR}/vantor_pallanorConfig.cmake
  ${CMAKE_BINARY_DIR}/vantor_pallanorConfigVersion.cmake DESTINATION ${PLN_CMAKE_DIR})

# pkg-config: paths relative to the .pc file, so the prefix can move.
file(RELATIVE_PATH PLN_PC_TO_PREFIX /${CMAKE_INSTALL_LIBDIR}/pkgconfig /)
string(REGEX REPLACE "/$" "" PLN_PC_TO_PREFIX "${PLN_PC_TO_PREFIX}")
configure_file(${CMAKE_SOURCE_DIR}/cmake/vantor_pallanor.pc.in
  ${CMAKE_BINARY_DIR}/vantor_pallanor.pc @ONLY)
install(FILES ${CMAKE_BINARY_DIR}/vantor_pallanor.pc
  DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
