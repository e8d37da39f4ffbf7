# Build settings shared by every target: warnings, sanitizers and the
# linux64 output folder in which the deliverables ship.

option(QV_WERROR "Treat compiler warnings as errors" OFF)
option(QV_SANITIZE "Build with AddressSanitizer and UndefinedBehaviorSanitizer" OFF)

# The folder the product ships: every deliverable lands here, side by side.
set(QV_LINUX64_DIR "${CMAKE_BINARY_DIR}/linux64")
set(QV_INSTALL_LINUX64_DIR "linux64")

set(CMAKE_BUILD_RPATH_USE_ORIGIN ON)
set(CMAKE_POSITION_INDEPENDENT_CODE ON)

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
function(qv_deliverable target)
  set_target_properties(${target} PROPERTIES
    RUNTIME_OUTPUT_DIRECTORY "${QV_LINUX64_DIR}"
    LIBRARY_OUTPUT_DIRECTORY "${QV_LINUX64_DIR}"
    # The build tree gets the installed RUNPATH as it is: CMake's own build
    # RUNPATH would carry padding, an empty entry that means the current folder.
    BUILD_WITH_INSTALL_RPATH ON
    INSTALL_RPATH "\$ORIGIN")
  target_link_options(${target} PRIVATE "LINKER:--enable-new-dtags")
  install(TARGETS ${target} ${ARGN}
    RUNTIME DESTINATION "${QV_INSTALL_LINUX64_DIR}"
    LIBRARY DESTINATION "${QV_INSTALL_LINUX64_DIR}")
endfunction()
