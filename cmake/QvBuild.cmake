# Build settings shared by every target: warnings, sanitizers, reproducible
# output, and the linux64 folder in which the deliverables ship and install.

option(QV_WERROR "Treat compiler warnings as errors" OFF)
option(QV_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

# The folder the product ships: every deliverable lands here, side by side.
set(QV_LINUX64_DIR "${CMAKE_BINARY_DIR}/linux64")
set(QV_INSTALL_LINUX64_DIR "linux64")

set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

# Install components: Runtime is the linux64 folder, Symbols its separate
# debug information, Development everything else (headers, CMake and
# pkg-config packages, the schema, the manual page).
include(GNUInstallDirs)
set(CMAKE_INSTALL_DEFAULT_COMPONENT_NAME Development)
set(QV_INSTALL_SYMBOLS_DIR "lib/debug")
set(_QV_SPLIT_DEBUG_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/QvSplitDebug.cmake")

# Debug information and __FILE__ name the source folder "." and the build
# folder "build", so that where a tree was built leaves no trace in what it
# built. GCC applies the last matching map and Clang the longest; listing the
# longer folder last satisfies both when one folder lies inside the other.
set(_qv_prefix_maps "${CMAKE_SOURCE_DIR}=." "${CMAKE_BINARY_DIR}=build")
string(LENGTH "${CMAKE_SOURCE_DIR}" _qv_source_length)
string(LENGTH "${CMAKE_BINARY_DIR}" _qv_binary_length)
if(_qv_source_length GREATER _qv_binary_length)
  list(REVERSE _qv_prefix_maps)
endif()
list(TRANSFORM _qv_prefix_maps PREPEND "-ffile-prefix-map=")
add_compile_options(${_qv_prefix_maps})

if(QV_SANITIZE)
  add_compile_options(-fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
  add_link_options(-fsanitize=address,undefined)
endif()

# Warnings for our own code only; generated and third-party code keeps its own.
add_library(qv_warnings INTERFACE)
target_compile_options(qv_warnings INTERFACE
  -Wall -Wextra -Wpedantic -Wshadow -Wconversion -Wno-sign-conversion
  -Wnon-virtual-dtor -Woverloaded-virtual
  $<$<BOOL:${QV_WERROR}>:-Werror>)

# Places a deliverable in the linux64 folder, with a RUNPATH of $ORIGIN so
# that it finds its sibling libraries, and installs it into the same folder.
# The build tree keeps its debug information; the installed copy is stripped
# and links to a separate debug file, installed by build ID as Symbols. The
# libraries it needs from outside the project join the qv_linux64 set, which
# packaging/ installs beside it.
function(qv_deliverable target)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${QV_LINUX64_DIR}"
    LIBRARY_OUTPUT_DIRECTORY "${QV_LINUX64_DIR}"
    # The build tree gets the installed RUNPATH as it is: CMake's own build
    # RUNPATH would carry padding, an empty entry that means the current folder.
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "\$ORIGIN")
  target_link_options(${target} PRIVATE "LINKER:--enable-new-dtags" "LINKER:--build-id=sha1")
  install(TARGETS ${target} RUNTIME_DEPENDENCY_SET qv_linux64 ${ARGN}
    RUNTIME DESTINATION "${QV_INSTALL_LINUX64_DIR}" COMPONENT Runtime
    LIBRARY DESTINATION "${QV_INSTALL_LINUX64_DIR}" COMPONENT Runtime)
  set(split "include(\"${_QV_SPLIT_DEBUG_SCRIPT}\")
    qv_split_debug(\"$<TARGET_FILE:${target}>\" OBJCOPY \"${CMAKE_OBJCOPY}\" READELF \"${CMAKE_READELF}\"")
  install(CODE "${split} SYMBOLS \"${QV_INSTALL_SYMBOLS_DIR}\")" COMPONENT Symbols)
  install(CODE "${split} STRIPPED \"${QV_INSTALL_LINUX64_DIR}/$<TARGET_FILE_NAME:${target}>\")"
    COMPONENT Runtime)
endfunction()
