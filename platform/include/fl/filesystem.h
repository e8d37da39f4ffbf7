#pragma once

#include <string>

#include "fl/filesystem_export.h"

namespace fl::filesystem {

// Whether something exists at `path` (UTF-16, converted to UTF-8 for the
// system). Symbolic links are followed: a dangling link does not exist, nor
// does anything that cannot be examined, nor a path with a NUL character.
FL_FILESYSTEM_EXPORT bool exists(const std::u16string& path);

// The install folder of the running product. The product ships this library
// in its platform folder (linux64) directly inside the install folder, so
// the install folder is the parent of the folder that holds the loaded
// library file, taken as an absolute path with symbolic links resolved:
// <install>/linux64/libqvfoundation_filesystem.so gives <install>. The folder
// is resolved once, when the library is loaded, so a later change of the
// current folder does not move it. Returns the empty string when the
// library's location cannot be determined.
FL_FILESYSTEM_EXPORT std::u16string get_install_path();

}  // namespace fl::filesystem
