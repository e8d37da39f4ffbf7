/*
 * Tests the settings record through its public methods. A table of getter and setter pairs drives
 * the checks of the text fields, which makes it possible to set one field and look for side
 * effects in all the others. The remaining tests cover numbers, flags, the platform list and the
 * signature table, whose entries are checked for form and distinctness and not against literal
 * values.
 */
#include "install/repository_adapter/config/RepoAdapterConfiguration.h"

#include <gtest/gtest.h>

#include <climits>
#include <set>
#include <string>
#include <vector>

namespace {

using install::repository_adapter::config::ApplicationName;
using install::repository_adapter::config::RepoAdapterConfiguration;
using Texts = std::vector<std::u16string>;

// Pointers to member functions let one loop handle every listed field. A new text property needs
// only a new row to be covered by the default and storage tests.
struct TextField {
    const char* name;
    std::u16string (RepoAdapterConfiguration::*get)() const;
    void (RepoAdapterConfiguration::*set)(const std::u16string&);
};

// The client signature has no row because its setter takes an ApplicationName instead of a text.
const std::vector<TextField> kTextFields = {
    {"installationFilesFolderPath", &RepoAdapterConfiguration::getInstallationFilesFolderPath,
     &RepoAdapterConfiguration::setInstallationFilesFolderPath},
    {"releaseFamily", &RepoAdapterConfiguration::getReleaseFamily,
     &RepoAdapterConfiguration::setReleaseFamily},
    {"releaseStatus", &RepoAdapterConfiguration::getReleaseStatus,
     &RepoAdapterConfiguration::setReleaseStatus},
    {"installerName", &RepoAdapterConfiguration::getInstallerName,
     &RepoAdapterConfiguration::setInstallerName},
    {"qvAccountToken", &RepoAdapterConfiguration::getQvAccountToken,
     &RepoAdapterConfiguration::setQvAccountToken},
    {"installerVersion", &RepoAdapterConfiguration::getInstallerVersion,
     &RepoAdapterConfiguration::setInstallerVersion},
    {"clientString", &RepoAdapterConfiguration::getClientString,
     &RepoAdapterConfiguration::setClientString},
};

// 36 characters: lower-case hex digits in groups of 8-4-4-4-12, version 4,
// variant 10xx.
bool isVersion4Guid(const std::u16string& text) {
    // Must come first: the fixed indexes 14 and 19 used at the end are valid only for a text of
    // this length.
    if (text.size() != 36) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // Each hyphen follows its group: 8, then 8 + 1 + 4 = 13, then 18 and 23.
        const bool hyphen = i == 8 || i == 13 || i == 18 || i == 23;
        const char16_t c = text[i];
        const bool hex = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'f');
        // The check works both ways: a digit at a hyphen position fails, and so does a hyphen
        // anywhere else.
        if (hyphen ? c != u'-' : !hex) return false;
    }
    // Index 14 starts the third group and holds the version. Index 19 starts the fourth; the
    // digits 8, 9, a and b are those whose top two bits are 10.
    return text[14] == u'4' && std::u16string(u"89ab").find(text[19]) != std::u16string::npos;
}

TEST(RepoAdapterConfiguration, DefaultsAreEmptyMinusOneFalseAndLinux64) {
    const RepoAdapterConfiguration config;
    // The parentheses around config.*field.get are required, since a call binds more tightly than
    // the .* operator.
    for (const TextField& field : kTextFields) EXPECT_EQ((config.*field.get)(), u"") << field.name;
    EXPECT_EQ(config.getQvClientSignature(), u"");
    EXPECT_EQ(config.getUpdateNo(), -1);
    EXPECT_EQ(config.getCurrentUpdateNo(), -1);
    EXPECT_FALSE(config.getIsQuorvanceProductInstaller());
    EXPECT_FALSE(config.getShouldIgnoreMissingComponents());
    EXPECT_EQ(config.getPlatforms(), Texts{u"linux64"});
    EXPECT_EQ(config.getEntitlementID(), 0);
    EXPECT_EQ(config.getQvApplicationName(), 0);
}

// Each field keeps what it is given and only that.
TEST(RepoAdapterConfiguration, EachTextFieldStoresItsOwnValue) {
    for (const TextField& field : kTextFields) {
        // A new object for each field, so that the others still hold their empty defaults when
        // they are compared below.
        RepoAdapterConfiguration config;
        // Nine code units: a non-ASCII letter, a surrogate pair and an embedded zero among them.
        // The zero is added as a string of length one because a literal converted to a string
        // would end at it. Narrowing the text or cutting it at the zero would change the result.
        const std::u16string value = u"x\u00E9\U0001F389 " + std::u16string(1, u'\0') + u"end";
        (config.*field.set)(value);
        for (const TextField& other : kTextFields) {
            // Equal getter pointers mark the field that was just set; any other field must still
            // be empty.
            EXPECT_EQ((config.*other.get)(), other.get == field.get ? value : u"")
                << field.name << " set, " << other.name << " read";
        }
    }
}

TEST(RepoAdapterConfiguration, NumbersAndFlagsAreStoredUnchanged) {
    RepoAdapterConfiguration config;
    for (const int value : {INT_MIN, -1, 0, 7, INT_MAX}) {
        config.setEntitlementID(value);
        // Flipping different bits gives three distinct numbers, for example 7, 6 and 5, so members
        // mixed up with each other would show. Unlike adding 1, this can't overflow at INT_MAX.
        config.setUpdateNo(value ^ 1);
        config.setCurrentUpdateNo(value ^ 2);
        EXPECT_EQ(config.getEntitlementID(), value);
        EXPECT_EQ(config.getUpdateNo(), value ^ 1);
        EXPECT_EQ(config.getCurrentUpdateNo(), value ^ 2);
    }
    config.setIsQuorvanceProductInstaller(true);
    EXPECT_TRUE(config.getIsQuorvanceProductInstaller());
    EXPECT_FALSE(config.getShouldIgnoreMissingComponents());
    config.setShouldIgnoreMissingComponents(true);
    // The flags are now the reverse of the first half, which shows that neither setter changes the
    // other flag.
    config.setIsQuorvanceProductInstaller(false);
    EXPECT_TRUE(config.getShouldIgnoreMissingComponents());
    EXPECT_FALSE(config.getIsQuorvanceProductInstaller());
}

TEST(RepoAdapterConfiguration, SetPlatformsReplacesTheWholeList) {
    RepoAdapterConfiguration config;
    // Covers an empty list, a repeated name, an empty name and an order that isn't sorted. The
    // same object is reused, so entries left over from the previous list would be noticed.
    for (const Texts& platforms :
         {Texts{}, Texts{u"win64", u"linux64", u"win64"}, Texts{u""}, Texts{u"maca64", u"glnx"}}) {
        config.setPlatforms(platforms);
        EXPECT_EQ(config.getPlatforms(), platforms);
    }
    config.setPlatforms(config.getPlatforms());
    EXPECT_EQ(config.getPlatforms(), (Texts{u"maca64", u"glnx"}));
}

TEST(RepoAdapterConfiguration, TheTableHasSevenDifferentVersion4Guids) {
    const RepoAdapterConfiguration config;
    const auto table = config.getApplicationNameMap();
    ASSERT_EQ(table.size(), 7u);
    std::set<std::u16string> texts;
    // The map is walked in key order, so counting up from 1 over seven entries proves that the
    // keys are exactly 1 to 7.
    int expectedKey = 1;
    for (const auto& [name, text] : table) {
        EXPECT_EQ(name, expectedKey++);
        EXPECT_TRUE(isVersion4Guid(text)) << name;
        texts.insert(text);
    }
    // A set drops duplicates, so seven remaining texts mean that no two applications share a
    // signature.
    EXPECT_EQ(texts.size(), 7u);

    auto changed = config.getApplicationNameMap();
    // Emptying one returned map must affect neither later calls on this object nor another object.
    changed.clear();
    EXPECT_EQ(config.getApplicationNameMap(), table);
    EXPECT_EQ(RepoAdapterConfiguration().getApplicationNameMap(), table);
}

TEST(RepoAdapterConfiguration, ClientSignatureComesFromTheTableOrIsEmpty) {
    RepoAdapterConfiguration config;
    const auto table = config.getApplicationNameMap();
    // Goes one step past the known values at both ends. The enum has a fixed underlying type, so
    // casting -1 or 8 to it is well defined. At 8 the signature of 7 is still stored, so the empty
    // result shows that it is cleared.
    for (int value = -1; value <= 8; ++value) {
        const auto name = static_cast<ApplicationName>(value);
        config.setQvClientSignature(name);
        EXPECT_EQ(config.getQvApplicationName(), name);
        const bool listed = value >= 1 && value <= 7;
        // The table is read only for listed values, because at() throws for a missing key.
        EXPECT_EQ(config.getQvClientSignature(), listed ? table.at(name) : u"") << value;
    }
}

// Pins down that the name and the signature may differ: after 5 and then 2, the name is 2 and the
// signature is still that of 5.
TEST(RepoAdapterConfiguration, SettingTheNameAloneKeepsTheSignature) {
    RepoAdapterConfiguration config;
    config.setQvClientSignature(static_cast<ApplicationName>(5));
    config.setQvApplicationName(static_cast<ApplicationName>(2));
    EXPECT_EQ(config.getQvApplicationName(), 2);
    EXPECT_EQ(config.getQvClientSignature(),
              config.getApplicationNameMap().at(static_cast<ApplicationName>(5)));
}

}  // namespace
