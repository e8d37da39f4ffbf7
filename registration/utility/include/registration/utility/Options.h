#pragma once

#include <map>
#include <string>

#include "registration/utility/registration_utility_export.h"

namespace registration::utility {

// The validated, read-only view of the registration settings. The host hands
// over the settings as narrow key/value texts; the constructor refuses a map
// whose path or boolean settings are bad by throwing std::invalid_argument.
// Every getter looks its key up anew; keys match exactly and in lower case,
// and a getter answers a fixed default when its key is absent.
class QV_REGISTRATION_UTILITY_EXPORT Options {
  public:
    Options(const std::map<std::string, std::string>& options);
    virtual ~Options();

    // The virtual getters, in the order of their slots.
    virtual bool getIsDesktopShortcutSelected() const;
    virtual bool getSkipOSCommands() const;
    virtual bool getSetFileAssoc() const;
    virtual bool getInstallMode() const;
    virtual bool isEligibleForKova() const;
    virtual bool isKovaShown() const;
    virtual bool isKovaCheckBoxSelected() const;
    virtual bool isKovaServiceSelected() const;
    virtual bool isOLL() const;
    virtual bool isImproveZeltraSelected() const;
    virtual bool isSupportPackageOnly() const;
    virtual bool shouldSkipManifestCache() const;
    virtual bool shouldAddZTPathEntriesToMetadataFile() const;
    virtual bool shouldAddJavaPathEntriesToMetadataFile() const;
    virtual bool shouldRunZELTRAKOVA() const;
    // True when "tromvaleapplicationname" is present, whatever its value.
    virtual bool isTromvale() const;
    virtual std::u16string getTromvaleApplicationFilePath() const;
    virtual std::u16string getTromvaleApplicationFolderPath() const;
    virtual std::u16string getTromvaleApplicationIconFilePath() const;
    virtual std::u16string getTromvaleApplicationInstallRoot() const;
    virtual std::u16string getTromvaleApplicationName() const;
    virtual std::u16string getTromvaleApplicationVersion() const;
    virtual bool getIsStartMenuShortcutSelected() const;
    virtual bool getCreateStartupAcceleratorTaskSelected() const;
    // Without its key: the install folder of the running product.
    virtual std::u16string getZELTRARoot() const;
    virtual std::u16string getSessionKey() const;
    virtual std::u16string getSymlinkPath() const;
    // Without its key: what this object's getZELTRARoot() answers.
    virtual std::u16string getMicroServiceInstallRoot() const;
    virtual std::u16string getSupportPackageRoot() const;

    // Whether the value under `key`, lower-cased, is "true"; false when the
    // key is absent, which the getters never ask for.
    bool compareBooleanValue(const std::string& key) const;
    // `text` with the ASCII capitals A to Z lower-cased, every other byte kept.
    std::string stringToLowerCase(const std::string& text) const;
    // Runs validatePathKeys(), then validateValueBooleanKeys().
    void validateOptionsMap() const;
    // "zeltraroot", "symlink", "sproot": a present value must name something
    // that exists; only "zeltraroot" refuses the empty value.
    void validatePathKeys() const;
    // A present boolean setting must be "true" or "false" in any case.
    void validateValueBooleanKeys() const;

  private:
    std::map<std::string, std::string> m_options;
};

}  // namespace registration::utility
