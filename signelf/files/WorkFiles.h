#pragma once

#include <sys/types.h>

#include <array>
#include <cstdint>
#include <optional>
#include <string>

namespace qvsignelf {

class CommandRunner;

// Suffixes of the work files, in the order in which the clean-up lists them.
namespace suffix {
inline constexpr const char* kSignature = ".sig";
inline constexpr const char* kImageCopy = ".tmp";
inline constexpr const char* kCertificate = ".crt";
inline constexpr const char* kCaChain = ".crt_cachain";
inline constexpr const char* kPublicKey = ".pb.pem";
inline constexpr const char* kTimestampQuery = ".tsq";
inline constexpr const char* kTimestampReply = ".tsr";
inline constexpr const char* kPrivateKey = ".pr.pem";
inline constexpr const char* kSignaturePlaceholder = "_dummy.txt";
inline constexpr const char* kTimestampPlaceholder = "_dummy.ts";
// A certificate of the signer's path, and its issuer, each on its own.
inline constexpr const char* kCheckedCa = "_ca.pem";
inline constexpr const char* kIssuerCa = "_issuer.pem";
// Every key of a .pfx file that holds several.
inline constexpr const char* kPfxKeys = "_keys.pem";
inline constexpr std::array<const char*, 13> kAll = {kSignature,
                                                     kImageCopy,
                                                     kCertificate,
                                                     kCaChain,
                                                     kPublicKey,
                                                     kTimestampQuery,
                                                     kTimestampReply,
                                                     kPrivateKey,
                                                     kSignaturePlaceholder,
                                                     kTimestampPlaceholder,
                                                     kCheckedCa,
                                                     kIssuerCa,
                                                     kPfxKeys};
}  // namespace suffix

// The names, in the flow's private directory, of the input's saved original
// (FileBackup) and of the private copy that signing edits and then commits
// into the input (InputEdit).
inline constexpr const char* kInputCopyName = "input.orig";
inline constexpr const char* kSignedCopyName = "input.signed";

// The name of the signed file that verification rebuilds from the signed
// image and the signature, in the flow's private directory.
inline constexpr const char* kRebuiltFileName = "signed.rebuilt";

// The work-file names of one flow: directory, "/", base name of the input,
// "_", suffix. A base name too long for the file system to take it with "_"
// and the longest suffix (over 242 bytes) is cut to that length: the names
// stay apart, since each run has a directory of its own.
class WorkFiles {
  public:
    WorkFiles(std::string directory, const std::string& inputPath);

    std::string path(const char* fileSuffix) const;

    // Removes all thirteen work files with one "rm -f" command, whichever exist.
    void removeAll(CommandRunner& runner) const;

  private:
    std::string directory_;
    std::string base_;
};

// False when the file system of the directory has fewer than that many bytes
// free; true where that cannot be told.
bool hasRoomFor(const std::string& directory, std::uint64_t bytes);

// Size of the file the path leads to, following symbolic links; none when it
// cannot be determined (missing, a directory, out of reach).
std::optional<off_t> fileSize(const std::string& path);

// True when the file the path leads to is empty. When its size cannot be
// determined, ends the run with status 255 and a line that says so.
bool isEmptyFile(const std::string& path);

}  // namespace qvsignelf
