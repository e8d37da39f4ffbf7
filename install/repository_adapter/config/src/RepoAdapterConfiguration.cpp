/*
 * Keeps an installer's settings as plain members and derives one of them, the client signature,
 * from a constant table. Most setters touch a single member and are independent of each other, so
 * they may be called in any order. The exception is the pair of application name and signature:
 * setQvClientSignature writes both, setQvApplicationName only the name, so the last call decides
 * whether the two still match. The lookup goes through getApplicationNameMap, which makes
 * kSignatures the single source for the public map and the stored signature.
 */
#include "install/repository_adapter/config/RepoAdapterConfiguration.h"

namespace install::repository_adapter::config {
namespace {

// Holds a pointer to a literal instead of a string object, so that the table can be a compile-time
// constant. The strings are created only when the map is built.
struct Signature {
    ApplicationName name;
    const char16_t* text;
};

// The client signature by which the service behind the repository adapter
// knows each client application.
constexpr Signature kSignatures[] = {
    {ProductInstaller, u"5f76f7fe-db9e-476f-94c2-26f9606773be"},
    {UpdateInstaller, u"7db60c16-43ab-4103-8566-83575425de9a"},
    {SupportPackageInstaller, u"0f6cecc6-ae44-4069-a877-9b5756e4e378"},
    {AddOnManager, u"fca09526-fda6-4672-9fcd-18501f2e487d"},
    {TromvaleDeployment, u"9f5b3d77-8863-45e3-9df9-9753787af7f6"},
    {MicroServiceInstaller, u"1bf0678f-fe72-4850-9be6-da0bb14cf98e"},
    {OfflineInstaller, u"ff3b4610-b8c2-4fb4-8553-b9f249250278"},
};

}  // namespace

// The numbers, flags and application name have no initial value in the class, so each must be
// listed here or it would start out indeterminate. The text members are left out because they
// start empty by themselves.
RepoAdapterConfiguration::RepoAdapterConfiguration()
    : m_entitlementID(0),
      m_updateNo(-1),
      m_currentUpdateNo(-1),
      m_platforms{u"linux64"},
      m_isQuorvanceProductInstaller(false),
      m_shouldIgnoreMissingComponents(false),
      m_qvApplicationName(NoApplication) {}

std::u16string RepoAdapterConfiguration::getInstallationFilesFolderPath() const {
    return m_installationFilesFolderPath;
}
void RepoAdapterConfiguration::setInstallationFilesFolderPath(const std::u16string& path) {
    m_installationFilesFolderPath = path;
}

std::u16string RepoAdapterConfiguration::getReleaseFamily() const { return m_releaseFamily; }
void RepoAdapterConfiguration::setReleaseFamily(const std::u16string& family) {
    m_releaseFamily = family;
}

std::u16string RepoAdapterConfiguration::getReleaseStatus() const { return m_releaseStatus; }
void RepoAdapterConfiguration::setReleaseStatus(const std::u16string& status) {
    m_releaseStatus = status;
}

std::u16string RepoAdapterConfiguration::getInstallerName() const { return m_installerName; }
void RepoAdapterConfiguration::setInstallerName(const std::u16string& name) {
    m_installerName = name;
}

std::u16string RepoAdapterConfiguration::getQvAccountToken() const { return m_qvAccountToken; }
void RepoAdapterConfiguration::setQvAccountToken(const std::u16string& token) {
    m_qvAccountToken = token;
}

int RepoAdapterConfiguration::getEntitlementID() const { return m_entitlementID; }
void RepoAdapterConfiguration::setEntitlementID(int id) { m_entitlementID = id; }

std::u16string RepoAdapterConfiguration::getInstallerVersion() const { return m_installerVersion; }
void RepoAdapterConfiguration::setInstallerVersion(const std::u16string& version) {
    m_installerVersion = version;
}

std::u16string RepoAdapterConfiguration::getClientString() const { return m_clientString; }
void RepoAdapterConfiguration::setClientString(const std::u16string& clientString) {
    m_clientString = clientString;
}

int RepoAdapterConfiguration::getUpdateNo() const { return m_updateNo; }
void RepoAdapterConfiguration::setUpdateNo(int updateNo) { m_updateNo = updateNo; }

int RepoAdapterConfiguration::getCurrentUpdateNo() const { return m_currentUpdateNo; }
void RepoAdapterConfiguration::setCurrentUpdateNo(int updateNo) { m_currentUpdateNo = updateNo; }

// The caller gets its own list; changing it has no effect on the record until it is passed to
// setPlatforms.
std::vector<std::u16string> RepoAdapterConfiguration::getPlatforms() const { return m_platforms; }
void RepoAdapterConfiguration::setPlatforms(const std::vector<std::u16string>& platforms) {
    m_platforms = platforms;
}

bool RepoAdapterConfiguration::getIsQuorvanceProductInstaller() const {
    return m_isQuorvanceProductInstaller;
}
void RepoAdapterConfiguration::setIsQuorvanceProductInstaller(bool isQuorvanceProductInstaller) {
    m_isQuorvanceProductInstaller = isQuorvanceProductInstaller;
}

bool RepoAdapterConfiguration::getShouldIgnoreMissingComponents() const {
    return m_shouldIgnoreMissingComponents;
}
void RepoAdapterConfiguration::setShouldIgnoreMissingComponents(bool shouldIgnore) {
    m_shouldIgnoreMissingComponents = shouldIgnore;
}

ApplicationName RepoAdapterConfiguration::getQvApplicationName() const {
    return m_qvApplicationName;
}
// After setQvClientSignature with value 5, a call here with 2 leaves name 2 beside the signature
// of 5. Use setQvClientSignature when both should change.
void RepoAdapterConfiguration::setQvApplicationName(const ApplicationName& name) {
    m_qvApplicationName = name;
}

std::u16string RepoAdapterConfiguration::getQvClientSignature() const {
    return m_qvClientSignature;
}
// A value without an entry, such as 0 or 8, also clears a signature stored earlier, so no
// signature of a previous name is left behind.
void RepoAdapterConfiguration::setQvClientSignature(const ApplicationName& name) {
    setQvApplicationName(name);
    // The map is returned by value and must be kept in a local: find and end have to refer to the
    // same map, and the entry must outlive the lookup.
    const std::map<ApplicationName, std::u16string> table = getApplicationNameMap();
    // Searches by the member that the call above has just stored, so the name must be set first.
    const auto entry = table.find(m_qvApplicationName);
    m_qvClientSignature = entry == table.end() ? std::u16string() : entry->second;
}

// The map orders entries by enum value, whatever their order in the array. Should a name be listed
// twice, emplace would keep the first entry and ignore the second.
std::map<ApplicationName, std::u16string> RepoAdapterConfiguration::getApplicationNameMap() const {
    std::map<ApplicationName, std::u16string> table;
    for (const Signature& signature : kSignatures) table.emplace(signature.name, signature.text);
    return table;
}

}  // namespace install::repository_adapter::config
