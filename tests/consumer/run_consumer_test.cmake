# Installs the library (the install component "library") into a fresh prefix,
# checks what was installed, then builds examples/quickstart.c against it
# twice (through find_package and through pkg-config) and runs both programs.
#
# Arguments: BUILD_DIR, WORK_DIR, SOURCE_DIR, C_COMPILER, GENERATOR, LIBDIR (the
# library directory under the prefix) and SANITIZE (the sanitizers the library
# was built with, which the program needs too, or empty).
cmake_minimum_required(VERSION 3.25)

function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
  if(NOT rc EQUAL 0)
    string(REPLACE ";" " " command "${ARGN}")
    message(FATAL_ERROR "${command} failed (${rc}):\n${out}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

set(prefix ${WORK_DIR}/prefix)
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix} --component library)

# The header, the library with its soname links, the CMake package and the .pc file.
file(GLOB_RECURSE installed RELATIVE ${prefix} LIST_DIRECTORIES false ${prefix}/*)
foreach(expected include/vantrel.h ${LIBDIR}/libvantrel.so ${LIBDIR}/libvantrel.so.0.8
                 ${LIBDIR}/libvantrel.so.0.8.0 ${LIBDIR}/cmake/vantrel/vantrelConfig.cmake
                 ${LIBDIR}/cmake/vantrel/vantrelConfigVersion.cmake ${LIBDIR}/cmake/vantrel/vantrelTargets.cmake
                 ${LIBDIR}/pkgconfig/vantrel.pc)
  if(NOT expected IN_LIST installed)
    message(FATAL_ERROR "${expected} was not installed; installed: ${installed}")
  endif()
endforeach()
foreach(link libvantrel.so libvantrel.so.0.8)
  if(NOT IS_SYMLINK ${prefix}/${LIBDIR}/${link})
    message(FATAL_ERROR "${LIBDIR}/${link} is not a symbolic link")
  endif()
endforeach()

set(flags "")
if(SANITIZE)
  set(flags "-fsanitize=${SANITIZE}")
endif()

# find_package
run(${CMAKE_COMMAND} -S ${SOURCE_DIR}/tests/consumer -B ${WORK_DIR}/cmake-build -G ${GENERATOR}
    -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_C_COMPILER=${C_COMPILER} -DCMAKE_C_FLAGS=${flags}
    -DCMAKE_EXE_LINKER_FLAGS=${flags} -DQUICKSTART_SOURCE=${SOURCE_DIR}/examples/quickstart.c)
run(${CMAKE_COMMAND} --build ${WORK_DIR}/cmake-build)
run(${WORK_DIR}/cmake-build/quickstart ${WORK_DIR}/through-cmake.vantrel)
if(NOT run_output MATCHES "the reader sees 99 vectors, 1 deleted")
  message(FATAL_ERROR "unexpected output of the program built through find_package:\n${run_output}")
endif()

# pkg-config, seeing only the installed prefix
run(${CMAKE_COMMAND} -E env PKG_CONFIG_LIBDIR=${prefix}/${LIBDIR}/pkgconfig pkg-config --cflags --libs vantrel)
string(STRIP "${run_output}" pkg_flags)
separate_arguments(pkg_flags UNIX_COMMAND "${pkg_flags}")
run(${C_COMPILER} -std=c99 -Wall -Werror -pedantic ${flags} ${SOURCE_DIR}/examples/quickstart.c ${pkg_flags}
    -Wl,-rpath,${prefix}/${LIBDIR} -o ${WORK_DIR}/quickstart-pkg-config)
run(${WORK_DIR}/quickstart-pkg-config ${WORK_DIR}/through-pkg-config.vantrel)
if(NOT run_output MATCHES "the reader sees 99 vectors, 1 deleted")
  message(FATAL_ERROR "unexpected output of the program built through pkg-config:\n${run_output}")
endif()
message(STATUS "built and ran the quickstart through find_package and pkg-config")
