# The one recipe for an exported shared library of this project: an ALIAS
# target, an export header, hidden visibility with a linker version script,
# a deliverable in linux64, and install rules with an export set, a CMake
# package config and a pkg-config file.
#
# qv_shared_library(<target>
#   SOURCES <file>...
#   [HEADERS <file>...]              public headers, below ./include
#   [EXPORT_HEADER <path>]           generated export header, e.g. fl/i18n_export.h
#   [EXPORT_MACRO <name>]            its export macro
#   [EXPORT_NAMESPACES <ns>...]      C++ namespaces whose symbols may be exported
#   [PRIVATE_DEPENDENCIES <target>...]  our libraries it links privately
#   [DESCRIPTION <text>])
#
# The target name is the library name without "lib" (qvi18n); hosts use it
# as the package name and link qv::<target>.

include_guard(DIRECTORY)
include(GNUInstallDirs)
include(GenerateExportHeader)
include(CMakePackageConfigHelpers)

set(QV_INSTALL_CMAKEDIR "${CMAKE_INSTALL_LIBDIR}/cmake")
set(QV_INSTALL_PKGCONFIGDIR "${CMAKE_INSTALL_LIBDIR}/pkgconfig")
set(_QV_CHECK_EXPORTS_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/QvCheckExports.cmake")
set(_QV_HOST_PROJECT_TEST_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/QvHostProjectTest.cmake")

# Records a library in DT_NEEDED even when no symbol of it is used, so the
# needed-library entries stay as the product lays them out under --as-needed.
set(CMAKE_LINK_LIBRARY_USING_qv_always_needed
  "LINKER:--push-state,--no-as-needed" "<LINK_ITEM>" "LINKER:--pop-state")
set(CMAKE_LINK_LIBRARY_USING_qv_always_needed_SUPPORTED TRUE)

# Itanium mangling of a namespace path: registration::utility -> 12registration7utility.
function(_qv_mangle_namespace namespace out_var)
  string(REPLACE "::" ";" parts "${namespace}")
  set(mangled "")
  foreach(part IN LISTS parts)
    string(LENGTH "${part}" length)
    string(APPEND mangled "${length}${part}")
  endforeach()
  set(${out_var} "${mangled}" PARENT_SCOPE)
endfunction()

# Hidden visibility keeps our own internals out of the dynamic symbol table,
# but the standard library's templates that we instantiate keep default
# visibility; the version script lets only our namespaces' functions, virtual
# tables and type information through.
function(_qv_restrict_exports target)
  set(patterns "")
  foreach(namespace IN LISTS ARGN)
    _qv_mangle_namespace("${namespace}" mangled)
    foreach(prefix IN ITEMS _ZN _ZNK _ZTVN _ZTIN _ZTSN)
      string(APPEND patterns "    ${prefix}${mangled}*;\n")
    endforeach()
  endforeach()
  if(patterns)
    set(patterns "  global:\n${patterns}")
  endif()
  set(script "${CMAKE_CURRENT_BINARY_DIR}/${target}.map")
  file(CONFIGURE OUTPUT "${script}" CONTENT "{\n${patterns}  local: *;\n};\n")
  set_target_properties(${target} PROPERTIES
    CXX_VISIBILITY_PRESET hidden
    VISIBILITY_INLINES_HIDDEN ON
    LINK_DEPENDS "${script}")
  target_link_options(${target} PRIVATE "LINKER:--version-script=${script}")
endfunction()

function(_qv_add_export_header target header macro)
  set(include_dir "${CMAKE_CURRENT_BINARY_DIR}/include")
  generate_export_header(${target}
    EXPORT_MACRO_NAME ${macro}
    EXPORT_FILE_NAME "${include_dir}/${header}")
  target_sources(${target} PUBLIC
    FILE_SET export_header TYPE HEADERS BASE_DIRS "${include_dir}" FILES "${include_dir}/${header}")
endfunction()

# CMake package files: <prefix>/lib/cmake/<target>/<target>Config.cmake.
function(_qv_install_package target)
  set(destination "${QV_INSTALL_CMAKEDIR}/${target}")
  set(config "${CMAKE_CURRENT_BINARY_DIR}/${target}Config.cmake")
  set(content "include(CMakeFindDependencyMacro)\n")
  foreach(dependency IN LISTS ARGN)
    string(APPEND content "find_dependency(${dependency} CONFIG)\n")
  endforeach()
  string(APPEND content "include(\"\${CMAKE_CURRENT_LIST_DIR}/${target}Targets.cmake\")\n")
  file(CONFIGURE OUTPUT "${config}" CONTENT "${content}" @ONLY)
  write_basic_package_version_file("${CMAKE_CURRENT_BINARY_DIR}/${target}ConfigVersion.cmake"
    COMPATIBILITY SameMajorVersion)
  install(EXPORT ${target}Targets NAMESPACE qv:: DESTINATION "${destination}")
  install(FILES "${config}" "${CMAKE_CURRENT_BINARY_DIR}/${target}ConfigVersion.cmake"
    DESTINATION "${destination}")
endfunction()

# pkg-config file: <prefix>/lib/pkgconfig/<target>.pc; the library itself
# lies in the linux64 folder beside its siblings.
function(_qv_install_pkgconfig target description)
  list(JOIN ARGN " " requires)
  set(pc "${CMAKE_CURRENT_BINARY_DIR}/${target}.pc")
  string(REGEX REPLACE "[^/]+" ".." up "${QV_INSTALL_PKGCONFIGDIR}")
  file(CONFIGURE OUTPUT "${pc}" @ONLY CONTENT [[
# The headers need C++17 (nested namespace definitions): compile with
# -std=c++17 or later.
prefix=${pcfiledir}/@up@
libdir=${prefix}/@QV_INSTALL_LINUX64_DIR@
includedir=${prefix}/@CMAKE_INSTALL_INCLUDEDIR@

Name: @target@
Description: @description@
Version: @PROJECT_VERSION@
Requires.private: @requires@
Libs: -L${libdir} -l@target@
Cflags: -I${includedir}
]])
  install(FILES "${pc}" DESTINATION "${QV_INSTALL_PKGCONFIGDIR}")
endfunction()

function(qv_shared_library target)
  cmake_parse_arguments(PARSE_ARGV 1 arg "" "EXPORT_HEADER;EXPORT_MACRO;DESCRIPTION"
    "SOURCES;HEADERS;EXPORT_NAMESPACES;PRIVATE_DEPENDENCIES")
  add_library(${target} SHARED ${arg_SOURCES})
  string(REGEX REPLACE "^qv" "" export_name "${target}")
  add_library(qv::${export_name} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${export_name})
  target_link_libraries(${target} PRIVATE qv_warnings)
  if(arg_HEADERS)
    target_sources(${target} PUBLIC
      FILE_SET HEADERS BASE_DIRS "${CMAKE_CURRENT_SOURCE_DIR}/include" FILES ${arg_HEADERS})
    # The headers use nested namespace definitions; hosts inherit the standard.
    target_compile_features(${target} PUBLIC cxx_std_17)
  endif()
  if(arg_EXPORT_HEADER)
    _qv_add_export_header(${target} "${arg_EXPORT_HEADER}" ${arg_EXPORT_MACRO})
  endif()
  foreach(dependency IN LISTS arg_PRIVATE_DEPENDENCIES)
    target_link_libraries(${target} PRIVATE "$<LINK_LIBRARY:qv_always_needed,${dependency}>")
  endforeach()
  _qv_restrict_exports(${target} ${arg_EXPORT_NAMESPACES})

  set(install_args EXPORT ${target}Targets)
  if(arg_HEADERS)
    list(APPEND install_args FILE_SET HEADERS DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
  endif()
  if(arg_EXPORT_HEADER)
    list(APPEND install_args FILE_SET export_header DESTINATION "${CMAKE_INSTALL_INCLUDEDIR}")
  endif()
  qv_deliverable(${target} ${install_args})
  _qv_install_package(${target} ${arg_PRIVATE_DEPENDENCIES})
  _qv_install_pkgconfig(${target} "${arg_DESCRIPTION}" ${arg_PRIVATE_DEPENDENCIES})
endfunction()

# Registers a test that compares the library's defined dynamic symbols with
# the names in <expected-file> and its libqv* needed libraries with NEEDED.
function(qv_add_exports_test target expected_file)
  cmake_parse_arguments(PARSE_ARGV 2 arg "" "" "NEEDED")
  find_program(QV_NM nm REQUIRED)
  find_program(QV_READELF readelf REQUIRED)
  list(JOIN arg_NEEDED "," needed)
  add_test(NAME ${target}.exports
    COMMAND "${CMAKE_COMMAND}"
      "-DLIBRARY=$<TARGET_FILE:${target}>"
      "-DEXPECTED=${CMAKE_CURRENT_SOURCE_DIR}/${expected_file}"
      "-DNEEDED=${needed}"
      "-DNM=${QV_NM}"
      "-DREADELF=${QV_READELF}"
      -P "${_QV_CHECK_EXPORTS_SCRIPT}")
endfunction()

# Registers a test that installs this build and builds and runs <source>, a
# host program, against the installed package of <target>; the optional hosts
# are described in QvHostProjectTest.cmake.
#
# qv_add_host_test(<target> <source>
#   [RELATIVE_PATH_HOST <source>]
#   [OLD_ABI_HOST <source>]
#   [OLD_ABI_UNLINKABLE_HOST <source> UNDEFINED <symbol>])
function(qv_add_host_test target source)
  cmake_parse_arguments(PARSE_ARGV 2 arg ""
    "RELATIVE_PATH_HOST;OLD_ABI_HOST;OLD_ABI_UNLINKABLE_HOST;UNDEFINED" "")
  get_target_property(export_name ${target} EXPORT_NAME)
  set(flags "")
  if(QV_SANITIZE)
    set(flags "-fsanitize=address,undefined")
  endif()
  set(hosts "")
  foreach(host IN ITEMS RELATIVE_PATH_HOST OLD_ABI_HOST OLD_ABI_UNLINKABLE_HOST)
    if(arg_${host})
      list(APPEND hosts "-D${host}=${CMAKE_CURRENT_SOURCE_DIR}/${arg_${host}}")
    endif()
  endforeach()
  add_test(NAME ${target}.installed_host
    COMMAND "${CMAKE_COMMAND}"
      "-DBUILD_DIR=${CMAKE_BINARY_DIR}"
      "-DWORK_DIR=${CMAKE_CURRENT_BINARY_DIR}/${target}_host"
      "-DPACKAGE=${target}"
      "-DTARGET=qv::${export_name}"
      "-DLIBRARY_DIR=${QV_INSTALL_LINUX64_DIR}"
      "-DSOURCE=${CMAKE_CURRENT_SOURCE_DIR}/${source}"
      ${hosts}
      "-DUNDEFINED=${arg_UNDEFINED}"
      "-DCXX=${CMAKE_CXX_COMPILER}"
      "-DFLAGS=${flags}"
      "-DGENERATOR=${CMAKE_GENERATOR}"
      -P "${_QV_HOST_PROJECT_TEST_SCRIPT}")
  # Installing writes into the build tree too: one install at a time. A build
  # of its own, started early so that the suite does not end waiting for it.
  set_tests_properties(${target}.installed_host PROPERTIES
    RESOURCE_LOCK qv_build_tree_install COST 1000)
endfunction()
