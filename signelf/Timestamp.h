#pragma once

#include <string>

namespace qvsignelf {

class CommandRunner;
class WorkFiles;

// One RFC 3161 exchange over dataPath, with up to four attempts. Returns once
// the server granted a reply, which is then in replyPath; otherwise fails
// with " timestamping error.".
void requestTimestamp(CommandRunner& runner, const std::string& dataPath,
                      const std::string& queryPath, const std::string& tsaServer,
                      const std::string& replyPath);

// Adds .timestamp to the ELF file and fills it with a time-stamp response
// over the file that already holds a placeholder of the response's length.
void embedTimestamp(CommandRunner& runner, const WorkFiles& files, const std::string& inputPath,
                    const std::string& tsaServer);

}  // namespace qvsignelf
