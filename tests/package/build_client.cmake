# Moves the installed package elsewhere (it must be relocatable), builds the C
# client against it with find_package and with pkg-config, and runs both.
file(REMOVE_RECURSE ${WORK_DIR})
set(moved ${WORK_DIR}/moved-prefix)
file(COPY ${PREFIX}/ DESTINATION ${moved})
file(REMOVE_RECURSE ${PREFIX})  # nothing may still point at the old place
file(COPY ${CLIENT_SOURCE}/client.c DESTINATION ${WORK_DIR}/src)
configure_file(${CLIENT_SOURCE}/client.cmake ${WORK_DIR}/src/CMakeLists.txt COPYONLY)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message(STATUS "${out}")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "failed (${rc}): ${ARGN}\n${out}\n${err}")
  endif()
endfunction()

set(config_args -G ${GENERATOR} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_PREFIX_PATH=${moved})
if(TOOLCHAIN_FILE)
  list(APPEND config_args -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE} -DCMAKE_FIND_ROOT_PATH=${moved})
endif()
run(${CMAKE_COMMAND} -S ${WORK_DIR}/src -B ${WORK_DIR}/build ${config_args})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)

# pkg-config, with the flags it gives for the moved prefix.
find_program(PKG_CONFIG pkg-config REQUIRED)
execute_process(COMMAND ${CMAKE_COMMAND} -E env PKG_CONFIG_PATH=${moved}/lib/pkgconfig
                ${PKG_CONFIG} --cflags --libs qomod
                OUTPUT_VARIABLE pc_flags RESULT_VARIABLE rc OUTPUT_STRIP_TRAILING_WHITESPACE)
if(NOT rc EQUAL 0 OR NOT pc_flags MATCHES "-I${moved}/lib/pkgconfig/../../include")
  message(FATAL_ERROR "pkg-config qomod gave '${pc_flags}' (${rc})")
endif()
separate_arguments(pc_list UNIX_COMMAND "${pc_flags}")
run(${C_COMPILER} ${WORK_DIR}/src/client.c -o ${WORK_DIR}/qomod_client_pc ${pc_list} -Wl,-rpath,${moved}/lib)

foreach(client ${WORK_DIR}/build/qomod_client ${WORK_DIR}/qomod_client_pc)
  run(${CMAKE_COMMAND} -E env vendor.camera.vex.mod.bypass=1 ${EMULATOR} ${client} bypass)
endforeach()
if(EXISTS ${moved}/share/qomod/ModConfig.xml)
  run(${CMAKE_COMMAND} -E env --unset=QOMOD_DSP_STUB ${EMULATOR} ${WORK_DIR}/build/qomod_client full
      ${moved}/share/qomod/ModConfig.xml)
endif()
