#pragma once

#include <string>

namespace qvsignelf {

// The commit writes the signed bytes over the input's own, so the pages that a
// running process has mapped from it (a library in use, a running program)
// would change under that process and crash it. Throws "'<path>' is in use by
// process <pid> (Text file busy)" when a process whose memory map this user
// may read maps the file open at fd, in any way (read-only too); the kernel
// itself refuses only a running program's own file. Signing asks before it
// starts and again right before the commit.
void refuseMappedInput(int fd, const std::string& path);

}  // namespace qvsignelf
