# Installs a build tree into a fresh prefix, then configures, builds and runs
# a tiny host program against the installed package, once found through its
# CMake package files and once through its pkg-config file:
#   cmake -DBUILD_DIR=<build> -DWORK_DIR=<dir> -DPACKAGE=<name> -DTARGET=<qv::name>
#         -DSOURCE=<host.cpp> -DCXX=<compiler> -DFLAGS=<flags> -DGENERATOR=<generator>
#         -P QvHostProjectTest.cmake

function(_qv_run)
  execute_process(COMMAND ${ARGN} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
set(host "${WORK_DIR}/host")
_qv_run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

file(MAKE_DIRECTORY "${host}")
file(CONFIGURE OUTPUT "${host}/CMakeLists.txt" @ONLY CONTENT [[
cmake_minimum_required(VERSION 3.25)
project(qvhost CXX)
set(CMAKE_CXX_STANDARD 17)
enable_testing()

find_package(@PACKAGE@ CONFIG REQUIRED)
add_executable(host_cmake_package "@SOURCE@")
target_link_libraries(host_cmake_package PRIVATE @TARGET@)
add_test(NAME cmake_package COMMAND host_cmake_package)

find_package(PkgConfig REQUIRED)
pkg_check_modules(found REQUIRED IMPORTED_TARGET @PACKAGE@)
add_executable(host_pkg_config "@SOURCE@")
target_link_libraries(host_pkg_config PRIVATE PkgConfig::found)
add_test(NAME pkg_config COMMAND host_pkg_config)
]])
_qv_run("${CMAKE_COMMAND}" -S "${host}" -B "${host}/build" -G "${GENERATOR}"
  "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX}"
  "-DCMAKE_CXX_FLAGS=${FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
_qv_run("${CMAKE_COMMAND}" --build "${host}/build")
_qv_run("${CMAKE_CTEST_COMMAND}" --test-dir "${host}/build" --output-on-failure)
