/*
 * Turns a map of text settings into typed answers. The constructor copies the map and checks it,
 * paths first and booleans second, and the first bad setting throws, so the getters work on values
 * that have passed. Each getter then looks up its key through lookUp, mostly by way of flagOr or
 * textOrEmpty, which supply the answer for an absent key. No method here changes the map after
 * construction, but the paths are checked only then, so one may have vanished by the time a getter
 * returns it.
 */
#include "registration/utility/Options.h"

#include <stdexcept>

#include "fl/filesystem.h"
#include "fl/i18n.h"

namespace registration::utility {
namespace {

using OptionMap = std::map<std::string, std::string>;

// Keys are matched exactly, so a key in another case is neither checked nor found, and its getter
// answers the default. A new boolean key also belongs in kBooleanKeys; otherwise a value such as
// "yes" would read as false instead of being refused.
constexpr char kDesktopShortcutSelected[] = "desktopshortcutselected";
constexpr char kSkipOSCommands[] = "skiposcommands";
constexpr char kSetFileAssoc[] = "setfileassoc";
constexpr char kInstall[] = "install";
constexpr char kEligibleForKova[] = "eligibleforkova";
constexpr char kKovaShown[] = "kovashown";
constexpr char kKovaCheckBox[] = "kovacheckbox";
constexpr char kKovaServiceSelected[] = "kovaserviceselected";
constexpr char kIsOLL[] = "isoll";
constexpr char kImproveZeltra[] = "improvezeltra";
constexpr char kSupportPackageOnly[] = "spkgonly";
constexpr char kSkipManifestCache[] = "skipmanifestcache";
constexpr char kAddZTPathEntries[] = "addztpathentriestometadatafile";
constexpr char kAddJavaPathEntries[] = "addjavapathentries";
constexpr char kRunZeltraKova[] = "runzeltrakova";
constexpr char kTromvaleFilePath[] = "tromvaleapplicationfilepath";
constexpr char kTromvaleFolderPath[] = "tromvaleapplicationfolderpath";
constexpr char kTromvaleIconFilePath[] = "tromvaleapplicationiconfilepath";
constexpr char kTromvaleInstallRoot[] = "tromvaleapplicationinstallroot";
constexpr char kTromvaleName[] = "tromvaleapplicationname";
constexpr char kTromvaleVersion[] = "tromvaleapplicationversion";
constexpr char kStartMenuShortcut[] = "startmenushortcut";
constexpr char kCreateAccelTask[] = "createacceltask";
constexpr char kZeltraRoot[] = "zeltraroot";
constexpr char kSessionKey[] = "sessionkey";
constexpr char kSymlink[] = "symlink";
constexpr char kMicroServiceInstallRoot[] = "microserviceinstallroot";
constexpr char kSupportPackageRoot[] = "sproot";

// The path settings in the order they are checked, each with the message
// that refuses its empty value; only the install root has one.
struct PathKey {
    // Also quoted in the message that reports a missing path.
    const char* key;
    const char* emptyMessage;  // nullptr: the empty value is accepted
};
// Only these paths are checked. The values of "microserviceinstallroot" and of the "tromvale" path
// keys are passed on as given, even when nothing exists there.
constexpr PathKey kPathKeys[] = {
    {kZeltraRoot, "Empty ZELTRARoot"},
    {kSymlink, nullptr},
    {kSupportPackageRoot, nullptr},
};

// The boolean settings in the order they are checked.
constexpr const char* kBooleanKeys[] = {
    kDesktopShortcutSelected, kSkipOSCommands,     kInstall,
    kEligibleForKova,         kKovaShown,          kKovaCheckBox,
    kKovaServiceSelected,     kSetFileAssoc,       kIsOLL,
    kImproveZeltra,           kStartMenuShortcut,  kCreateAccelTask,
    kSkipManifestCache,       kSupportPackageOnly, kAddZTPathEntries,
    kAddJavaPathEntries,      kRunZeltraKova,
};

// Returns a pointer into the map, valid while the entry lives there. Null means the key is absent,
// which callers must keep apart from a present but empty value.
const std::string* lookUp(const OptionMap& options, const std::string& key) {
    const auto found = options.find(key);
    return found == options.end() ? nullptr : &found->second;
}

// The default counts only when the key is missing: without "install" the answer is true, but with
// "install" set to "FALSE" it is false.
bool flagOr(const Options& self, const OptionMap& options, const char* key, bool absent) {
    return lookUp(options, key) ? self.compareBooleanValue(key) : absent;
}

// An absent key and an empty value give the same answer here.
std::u16string textOrEmpty(const OptionMap& options, const char* key) {
    const std::string* value = lookUp(options, key);
    return value ? fl::i18n::to_ustring(*value) : std::u16string();
}

void checkPath(const PathKey& pathKey, const std::string& value) {
    const std::u16string path = fl::i18n::to_ustring(value);
    // Must come before the existence test, which answers false for an empty path and would refuse
    // the empty values that are allowed.
    if (path.empty()) {
        if (pathKey.emptyMessage) throw std::invalid_argument(pathKey.emptyMessage);
        return;
    }
    // A file passes as well as a folder, and a relative path is taken from the current folder.
    // Ill-formed UTF-8 was already replaced by U+FFFD, so that altered name is what gets looked up
    // and reported.
    if (!fl::filesystem::exists(path)) {
        throw std::invalid_argument(fl::i18n::to_string(path) + " specified for the key -" +
                                    pathKey.key + " does not exist");
    }
}

}  // namespace

// The checks read m_options, so the copy must be made first. They call no virtual method, so a
// derived class cannot alter them.
Options::Options(const std::map<std::string, std::string>& options) : m_options(options) {
    validateOptionsMap();
}

Options::~Options() = default;

bool Options::getIsDesktopShortcutSelected() const {
    return flagOr(*this, m_options, kDesktopShortcutSelected, false);
}
bool Options::getSkipOSCommands() const { return flagOr(*this, m_options, kSkipOSCommands, false); }
// Absent means true here, unlike most flags around it, so turning it off takes an explicit
// "false".
bool Options::getSetFileAssoc() const { return flagOr(*this, m_options, kSetFileAssoc, true); }
bool Options::getInstallMode() const { return flagOr(*this, m_options, kInstall, true); }
bool Options::isEligibleForKova() const {
    return flagOr(*this, m_options, kEligibleForKova, false);
}
bool Options::isKovaShown() const { return flagOr(*this, m_options, kKovaShown, true); }
bool Options::isKovaCheckBoxSelected() const {
    return flagOr(*this, m_options, kKovaCheckBox, true);
}
bool Options::isKovaServiceSelected() const {
    return flagOr(*this, m_options, kKovaServiceSelected, true);
}
bool Options::isOLL() const { return flagOr(*this, m_options, kIsOLL, false); }
bool Options::isImproveZeltraSelected() const {
    return flagOr(*this, m_options, kImproveZeltra, false);
}
bool Options::isSupportPackageOnly() const {
    return flagOr(*this, m_options, kSupportPackageOnly, false);
}
bool Options::shouldSkipManifestCache() const {
    return flagOr(*this, m_options, kSkipManifestCache, false);
}
bool Options::shouldAddZTPathEntriesToMetadataFile() const {
    return flagOr(*this, m_options, kAddZTPathEntries, false);
}
bool Options::shouldAddJavaPathEntriesToMetadataFile() const {
    return flagOr(*this, m_options, kAddJavaPathEntries, false);
}
bool Options::shouldRunZELTRAKOVA() const {
    return flagOr(*this, m_options, kRunZeltraKova, false);
}
// Tests presence, so an empty name still answers true although getTromvaleApplicationName() then
// returns an empty text.
bool Options::isTromvale() const { return lookUp(m_options, kTromvaleName) != nullptr; }

std::u16string Options::getTromvaleApplicationFilePath() const {
    return textOrEmpty(m_options, kTromvaleFilePath);
}
std::u16string Options::getTromvaleApplicationFolderPath() const {
    return textOrEmpty(m_options, kTromvaleFolderPath);
}
std::u16string Options::getTromvaleApplicationIconFilePath() const {
    return textOrEmpty(m_options, kTromvaleIconFilePath);
}
std::u16string Options::getTromvaleApplicationInstallRoot() const {
    return textOrEmpty(m_options, kTromvaleInstallRoot);
}
std::u16string Options::getTromvaleApplicationName() const {
    return textOrEmpty(m_options, kTromvaleName);
}
std::u16string Options::getTromvaleApplicationVersion() const {
    return textOrEmpty(m_options, kTromvaleVersion);
}

bool Options::getIsStartMenuShortcutSelected() const {
    return flagOr(*this, m_options, kStartMenuShortcut, true);
}
bool Options::getCreateStartupAcceleratorTaskSelected() const {
    return flagOr(*this, m_options, kCreateAccelTask, true);
}

std::u16string Options::getZELTRARoot() const {
    const std::string* value = lookUp(m_options, kZeltraRoot);
    // A present value cannot be empty, since the constructor refuses that. The fallback can be,
    // when the library's location is unknown.
    return value ? fl::i18n::to_ustring(*value) : fl::filesystem::get_install_path();
}
std::u16string Options::getSessionKey() const { return textOrEmpty(m_options, kSessionKey); }
std::u16string Options::getSymlinkPath() const { return textOrEmpty(m_options, kSymlink); }

// Falls back on the virtual getZELTRARoot(), so that a derived class that
// replaces it changes this fallback too.
std::u16string Options::getMicroServiceInstallRoot() const {
    // Only an absent key falls back; a present but empty value is returned as empty.
    const std::string* value = lookUp(m_options, kMicroServiceInstallRoot);
    return value ? fl::i18n::to_ustring(*value) : getZELTRARoot();
}
std::u16string Options::getSupportPackageRoot() const {
    return textOrEmpty(m_options, kSupportPackageRoot);
}

// Anything but "true" counts as false, so this relies on validateValueBooleanKeys() having refused
// other texts. For a key outside kBooleanKeys, "yes" simply gives false.
bool Options::compareBooleanValue(const std::string& key) const {
    const std::string* value = lookUp(m_options, key);
    return value && stringToLowerCase(*value) == "true";
}

std::string Options::stringToLowerCase(const std::string& text) const {
    std::string lower = text;
    for (char& c : lower) {
        // The explicit range keeps the result independent of the locale and leaves the bytes of
        // multi-byte UTF-8 characters alone.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return lower;
}

void Options::validateOptionsMap() const {
    // The order decides which error the host sees: with a missing "symlink" path and "install" set
    // to "yes", the path is reported.
    validatePathKeys();
    validateValueBooleanKeys();
}

void Options::validatePathKeys() const {
    for (const PathKey& pathKey : kPathKeys) {
        // An absent path is no error; its getter has its own answer for that.
        if (const std::string* value = lookUp(m_options, pathKey.key)) checkPath(pathKey, *value);
    }
}

void Options::validateValueBooleanKeys() const {
    for (const char* key : kBooleanKeys) {
        const std::string* value = lookUp(m_options, key);
        if (!value) continue;
        const std::string lower = stringToLowerCase(*value);
        // The empty value is refused too, as are "1" and " true" with its space.
        if (lower != "true" && lower != "false") {
            throw std::invalid_argument(std::string("Invalid value for the key -") + key);
        }
    }
}

}  // namespace registration::utility
