# Installation of libQoMod.so as a relocatable package:
#   lib/libQoMod.so*                      the library (five exported functions)
#   lib/lib*.so                           the host platform libraries it loads or
#                                         links, found beside it through $ORIGIN
#   include/qomod/QoMod.h                 the public header
#   lib/cmake/QoMod/QoModConfig*.cmake    find_package(QoMod) -> QoMod::QoMod
#   lib/pkgconfig/qomod.pc                pkg-config qomod
#   share/qomod/                          the shipped configuration
# Nothing is installed until the library itself can be built.
if(NOT TARGET QoMod)
  return()
endif()

include(CMakePackageConfigHelpers)

target_include_directories(QoMod INTERFACE
  $<BUILD_INTERFACE:${PROJECT_SOURCE_DIR}/include>
  $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
set_target_properties(QoMod PROPERTIES EXPORT_NAME QoMod)

install(TARGETS QoMod EXPORT QoModTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/include/qomod/QoMod.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/qomod)

# Every shared library of the host platform goes beside libQoMod.so, each
# finding its own neighbours through $ORIGIN.
function(_qomod_platform_shared_libs dir out)
  set(_found "")
  get_property(_targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(_t IN LISTS _targets)
    get_target_property(_type ${_t} TYPE)
    if(_type STREQUAL "SHARED_LIBRARY" OR _type STREQUAL "MODULE_LIBRARY")
      list(APPEND _found ${_t})
    endif()
  endforeach()
  get_property(_subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(_sub IN LISTS _subdirs)
    _qomod_platform_shared_libs(${_sub} _more)
    list(APPEND _found ${_more})
  endforeach()
  set(${out} ${_found} PARENT_SCOPE)
endfunction()
_qomod_platform_shared_libs(${PROJECT_SOURCE_DIR}/platform _qomod_platform_libs)
foreach(_lib IN LISTS _qomod_platform_libs)
  set_target_properties(${_lib} PROPERTIES INSTALL_RPATH "\$ORIGIN")
endforeach()
if(_qomod_platform_libs)
  install(TARGETS ${_qomod_platform_libs}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

if(EXISTS ${PROJECT_SOURCE_DIR}/data/ModConfig.xml)
  install(FILES ${PROJECT_SOURCE_DIR}/data/ModConfig.xml DESTINATION ${CMAKE_INSTALL_DATADIR}/qomod)
endif()

set(QOMOD_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/QoMod)
install(EXPORT QoModTargets NAMESPACE QoMod:: DESTINATION ${QOMOD_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/QoModConfig.cmake.in
  ${PROJECT_BINARY_DIR}/QoModConfig.cmake
  INSTALL_DESTINATION ${QOMOD_CMAKE_DIR}
  PATH_VARS CMAKE_INSTALL_INCLUDEDIR)
write_basic_package_version_file(${PROJECT_BINARY_DIR}/QoModConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/QoModConfig.cmake ${PROJECT_BINARY_DIR}/QoModConfigVersion.cmake
  DESTINATION ${QOMOD_CMAKE_DIR})

# pkg-config: every path relative to the .pc file itself, so the installed
# tree can be moved.
file(RELATIVE_PATH _qomod_pc_to_prefix
  ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/pkgconfig ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" _qomod_pc_to_prefix "${_qomod_pc_to_prefix}")
set(QOMOD_PC_PREFIX "\${pcfiledir}/${_qomod_pc_to_prefix}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/qomod.pc.in ${PROJECT_BINARY_DIR}/qomod.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/qomod.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
