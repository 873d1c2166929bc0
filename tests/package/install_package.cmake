# cmake --install into a fresh prefix.
file(REMOVE_RECURSE ${PREFIX})
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${PREFIX} RESULT_VARIABLE rc)
if(NOT rc EQUAL 0)
  message(FATAL_ERROR "install failed: ${rc}")
endif()
foreach(f include/qomod/QoMod.h lib/cmake/QoMod/QoModConfig.cmake lib/cmake/QoMod/QoModConfigVersion.cmake
          lib/pkgconfig/qomod.pc lib/libQoMod.so lib/libNyx.so)
  if(NOT EXISTS ${PREFIX}/${f})
    message(FATAL_ERROR "missing from the package: ${f}")
  endif()
endforeach()
