#pragma once

#include <string>

namespace qvsignelf {

// objcopy edits the input in place, so the pages that a running process has
// mapped from it (a library in use, a running program) would change under that
// process and crash it. Throws "'<path>' is in use by process <pid> (Text file
// busy)" when a process whose memory map this user may read maps the file open
// at fd; the kernel itself refuses only a running program's own file.
void refuseMappedInput(int fd, const std::string& path);

}  // namespace qvsignelf
