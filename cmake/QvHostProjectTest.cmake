# Installs a build tree into a fresh prefix, then configures, builds and runs
# tiny host programs against the installed package, as hosts that we do not
# build would use it:
#   cmake -DBUILD_DIR=<build> -DWORK_DIR=<dir> -DPACKAGE=<name> -DTARGET=<qv::name>
#         -DLIBRARY_DIR=<dir> -DSOURCE=<host.cpp> -DCXX=<compiler> -DFLAGS=<flags>
#         -DGENERATOR=<generator>
#         [-DRELATIVE_PATH_HOST=<host.cpp>] [-DOLD_ABI_HOST=<host.cpp>]
#         [-DOLD_ABI_UNLINKABLE_HOST=<host.cpp> -DUNDEFINED=<symbol>]
#         -P QvHostProjectTest.cmake
#
# SOURCE is built once through the CMake package files, asking for no C++
# standard, and once through the pkg-config file. RELATIVE_PATH_HOST runs with
# the libraries found through a relative LD_LIBRARY_PATH (prefix/LIBRARY_DIR)
# and gets the install folder as its argument. The old-ABI hosts are built
# with the old std::string ABI: OLD_ABI_HOST must run, OLD_ABI_UNLINKABLE_HOST
# must fail to link on the undefined symbol UNDEFINED (demangled, as the
# linker names it).

function(_qv_run)
  execute_process(COMMAND ${ARGN} COMMAND_ERROR_IS_FATAL ANY)
endfunction()

file(REMOVE_RECURSE "${WORK_DIR}")
set(prefix "${WORK_DIR}/prefix")
set(host "${WORK_DIR}/host")
_qv_run("${CMAKE_COMMAND}" --install "${BUILD_DIR}" --prefix "${prefix}")

set(content [[
cmake_minimum_required(VERSION 3.25)
project(qvhost CXX)
enable_testing()

find_package(@PACKAGE@ CONFIG REQUIRED)
function(host_program name source)
  add_executable(${name} ${ARGN} "${source}")
  target_link_libraries(${name} PRIVATE @TARGET@)
endfunction()

host_program(host_cmake_package "@SOURCE@")
add_test(NAME cmake_package COMMAND host_cmake_package)

# pkg-config passes on no language standard: this host asks for the C++17
# that the .pc file names.
find_package(PkgConfig REQUIRED)
pkg_check_modules(found REQUIRED IMPORTED_TARGET @PACKAGE@)
add_executable(host_pkg_config "@SOURCE@")
target_link_libraries(host_pkg_config PRIVATE PkgConfig::found)
set_target_properties(host_pkg_config PROPERTIES CXX_STANDARD 17)
add_test(NAME pkg_config COMMAND host_pkg_config)
]])

if(RELATIVE_PATH_HOST)
  file(REAL_PATH "${prefix}" install_dir)
  string(APPEND content [[

host_program(host_relative_path "@RELATIVE_PATH_HOST@")
set_target_properties(host_relative_path PROPERTIES SKIP_BUILD_RPATH ON)
add_test(NAME relative_path
  COMMAND "${CMAKE_COMMAND}" -E env LD_LIBRARY_PATH=prefix/@LIBRARY_DIR@
    $<TARGET_FILE:host_relative_path> "@install_dir@"
  WORKING_DIRECTORY "@WORK_DIR@")
]])
endif()

if(OLD_ABI_HOST)
  string(APPEND content [[

host_program(host_old_abi "@OLD_ABI_HOST@")
target_compile_definitions(host_old_abi PRIVATE _GLIBCXX_USE_CXX11_ABI=0)
add_test(NAME old_abi COMMAND host_old_abi)
]])
endif()

if(OLD_ABI_UNLINKABLE_HOST)
  string(REGEX REPLACE "([][()*+.?^$|\\])" "\\\\\\1" undefined_regex "${UNDEFINED}")
  string(APPEND content [[

host_program(host_old_abi_unlinkable "@OLD_ABI_UNLINKABLE_HOST@" EXCLUDE_FROM_ALL)
target_compile_definitions(host_old_abi_unlinkable PRIVATE _GLIBCXX_USE_CXX11_ABI=0)
add_test(NAME old_abi_unlinkable
  COMMAND "${CMAKE_COMMAND}" --build "${CMAKE_BINARY_DIR}" --target host_old_abi_unlinkable)
set_tests_properties(old_abi_unlinkable PROPERTIES
  PASS_REGULAR_EXPRESSION [==[undefined (reference to `|symbol: )@undefined_regex@]==])
]])
endif()

file(MAKE_DIRECTORY "${host}")
file(CONFIGURE OUTPUT "${host}/CMakeLists.txt" CONTENT "${content}" @ONLY)
# Hosts that ask for no standard get the compiler's default; -std=c++14 here
# stands for a compiler whose default is older than C++17 (GCC 10, Clang 15).
_qv_run("${CMAKE_COMMAND}" -S "${host}" -B "${host}/build" -G "${GENERATOR}"
  "-DCMAKE_PREFIX_PATH=${prefix}" "-DCMAKE_CXX_COMPILER=${CXX}"
  "-DCMAKE_CXX_FLAGS=${FLAGS} -std=c++14" "-DCMAKE_EXE_LINKER_FLAGS=${FLAGS}")
_qv_run("${CMAKE_COMMAND}" --build "${host}/build")
_qv_run("${CMAKE_CTEST_COMMAND}" --test-dir "${host}/build" --output-on-failure)
