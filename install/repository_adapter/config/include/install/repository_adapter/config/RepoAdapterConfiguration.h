#pragma once

#include <map>
#include <string>
#include <vector>

#include "install/repository_adapter/config/ApplicationName.h"
#include "install/repository_adapter/config/repository_adapter_config_export.h"

// The record's layout follows the std::string ABI of whoever compiles this
// header. Under the new ABI the class carries the tag cxx11, as the standard
// library's own string-holding classes do, so that a host built with the old
// ABI fails to link against the library instead of creating a record of the
// wrong size.
#if defined(_GLIBCXX_USE_CXX11_ABI) && _GLIBCXX_USE_CXX11_ABI
#define QV_REPOSITORY_ADAPTER_CONFIG_STRING_ABI __attribute__((abi_tag("cxx11")))
#else
#define QV_REPOSITORY_ADAPTER_CONFIG_STRING_ABI
#endif

namespace install::repository_adapter::config {

// The settings that an installer hands to its repository adapter. A plain
// value: each setter stores a copy, each getter returns one, nothing is
// checked. The client signature is set only from the built-in table of
// signatures, through setQvClientSignature.
class QV_REPOSITORY_ADAPTER_CONFIG_EXPORT QV_REPOSITORY_ADAPTER_CONFIG_STRING_ABI
    RepoAdapterConfiguration {
  public:
    // Empty texts, update numbers -1, flags false, the platforms {"linux64"},
    // entitlement ID 0 and NoApplication.
    RepoAdapterConfiguration();

    std::u16string getInstallationFilesFolderPath() const;
    void setInstallationFilesFolderPath(const std::u16string& path);
    std::u16string getReleaseFamily() const;
    void setReleaseFamily(const std::u16string& family);
    std::u16string getReleaseStatus() const;
    void setReleaseStatus(const std::u16string& status);
    std::u16string getInstallerName() const;
    void setInstallerName(const std::u16string& name);
    std::u16string getQvAccountToken() const;
    void setQvAccountToken(const std::u16string& token);
    int getEntitlementID() const;
    void setEntitlementID(int id);
    std::u16string getInstallerVersion() const;
    void setInstallerVersion(const std::u16string& version);
    std::u16string getClientString() const;
    void setClientString(const std::u16string& clientString);
    int getUpdateNo() const;
    void setUpdateNo(int updateNo);
    int getCurrentUpdateNo() const;
    void setCurrentUpdateNo(int updateNo);
    // Replaces the whole list, in the order given; nothing is merged or checked.
    std::vector<std::u16string> getPlatforms() const;
    void setPlatforms(const std::vector<std::u16string>& platforms);
    bool getIsQuorvanceProductInstaller() const;
    void setIsQuorvanceProductInstaller(bool isQuorvanceProductInstaller);
    bool getShouldIgnoreMissingComponents() const;
    void setShouldIgnoreMissingComponents(bool shouldIgnore);
    // Stores the name alone; the client signature keeps its value.
    ApplicationName getQvApplicationName() const;
    void setQvApplicationName(const ApplicationName& name);
    // Stores the name and the table's signature for it, or an empty
    // signature when the table has no entry for it.
    std::u16string getQvClientSignature() const;
    void setQvClientSignature(const ApplicationName& name);

    // The signature table, built afresh on every call: seven entries, one
    // for each of the values 1 to 7.
    std::map<ApplicationName, std::u16string> getApplicationNameMap() const;

  private:
    std::u16string m_installationFilesFolderPath;
    std::u16string m_releaseFamily;
    std::u16string m_releaseStatus;
    std::u16string m_installerName;
    std::u16string m_qvAccountToken;
    int m_entitlementID;
    std::u16string m_installerVersion;
    std::u16string m_clientString;
    int m_updateNo;
    int m_currentUpdateNo;
    std::vector<std::u16string> m_platforms;
    bool m_isQuorvanceProductInstaller;
    bool m_shouldIgnoreMissingComponents;
    ApplicationName m_qvApplicationName;
    std::u16string m_qvClientSignature;
};

}  // namespace install::repository_adapter::config

#undef QV_REPOSITORY_ADAPTER_CONFIG_STRING_ABI
