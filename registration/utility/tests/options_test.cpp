/*
 * Checks Options by building it from small maps and comparing what its getters answer, or what its
 * constructor throws. Tables pair each key with a member pointer to its getter, so several tests
 * are loops over kFlags, kTexts and kPaths. Maps that should be refused go through whatOf, which
 * turns the exception into its text. Path keys need a folder that exists; the fixture makes one
 * for the whole suite and removes it at the end.
 */
#include "registration/utility/Options.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "fl/filesystem.h"
#include "fl/i18n.h"

namespace {

using registration::utility::Options;
using OptionMap = std::map<std::string, std::string>;

struct Flag {
    const char* key;
    bool (Options::*getter)() const;
    bool absent;
};

// The boolean getters with their keys and their answers for an absent key.
const std::vector<Flag> kFlags = {
    {"desktopshortcutselected", &Options::getIsDesktopShortcutSelected, false},
    {"skiposcommands", &Options::getSkipOSCommands, false},
    {"setfileassoc", &Options::getSetFileAssoc, true},
    {"install", &Options::getInstallMode, true},
    {"eligibleforkova", &Options::isEligibleForKova, false},
    {"kovashown", &Options::isKovaShown, true},
    {"kovacheckbox", &Options::isKovaCheckBoxSelected, true},
    {"kovaserviceselected", &Options::isKovaServiceSelected, true},
    {"isoll", &Options::isOLL, false},
    {"improvezeltra", &Options::isImproveZeltraSelected, false},
    {"spkgonly", &Options::isSupportPackageOnly, false},
    {"skipmanifestcache", &Options::shouldSkipManifestCache, false},
    {"addztpathentriestometadatafile", &Options::shouldAddZTPathEntriesToMetadataFile, false},
    {"addjavapathentries", &Options::shouldAddJavaPathEntriesToMetadataFile, false},
    {"runzeltrakova", &Options::shouldRunZELTRAKOVA, false},
    {"startmenushortcut", &Options::getIsStartMenuShortcutSelected, true},
    {"createacceltask", &Options::getCreateStartupAcceleratorTaskSelected, true},
};

struct Text {
    const char* key;
    std::u16string (Options::*getter)() const;
};

// The text getters whose keys take any value; the path keys come separately.
const std::vector<Text> kTexts = {
    {"tromvaleapplicationfilepath", &Options::getTromvaleApplicationFilePath},
    {"tromvaleapplicationfolderpath", &Options::getTromvaleApplicationFolderPath},
    {"tromvaleapplicationiconfilepath", &Options::getTromvaleApplicationIconFilePath},
    {"tromvaleapplicationinstallroot", &Options::getTromvaleApplicationInstallRoot},
    {"tromvaleapplicationname", &Options::getTromvaleApplicationName},
    {"tromvaleapplicationversion", &Options::getTromvaleApplicationVersion},
    {"sessionkey", &Options::getSessionKey},
    {"microserviceinstallroot", &Options::getMicroServiceInstallRoot},
};
// A path that does not exist is refused for these keys when Options is built, so tests that expect
// a value back must set them to folder_. An empty value is refused for zeltraroot only.
const std::vector<Text> kPaths = {
    {"zeltraroot", &Options::getZELTRARoot},
    {"symlink", &Options::getSymlinkPath},
    {"sproot", &Options::getSupportPackageRoot},
};

// Turns "install" into "Install". The key must begin with a lowercase ASCII letter, as the keys in
// the tables do; the shift is wrong for anything else.
std::string upperFirst(std::string key) {
    key[0] = static_cast<char>(key[0] - 'a' + 'A');
    return key;
}

// Every flag answers `expected` for its own key when set, and its default
// otherwise.
void expectFlags(const Options& options, const std::string& setKey, bool expected) {
    for (const Flag& flag : kFlags) {
        // Compares text, not pointers, since setKey is a std::string. When setKey names no flag,
        // every getter is held to its default and `expected` plays no part.
        const bool want = flag.key == setKey ? expected : flag.absent;
        EXPECT_EQ((options.*flag.getter)(), want) << flag.key << " with " << setKey << " set";
    }
}

std::string whatOf(const OptionMap& map) {
    try {
        Options options(map);
    } catch (const std::invalid_argument& error) {
        // Only this exception type counts as a refusal; any other one escapes and fails the
        // calling test.
        return error.what();
    }
    // Matches none of the expected messages, so a map that is wrongly accepted shows up as a plain
    // mismatch.
    return "(constructed)";
}

// A temporary folder that exists, with a non-ASCII name, for the path keys.
class OptionsTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        std::string pattern =
            (std::filesystem::temp_directory_path() / "qvoptions-\xC3\xA9-XXXXXX").string();
        // mkdtemp writes the final name over the six X's, so it needs a writable buffer that ends
        // with them. On failure the assertion returns before folder_ and missing_ are set.
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        folder_ = pattern;
        // Never created, and its parent is brand new, so this path is sure not to exist.
        missing_ = folder_ + "/missing";
    }
    static void TearDownTestSuite() { std::filesystem::remove_all(folder_); }

    static std::string folder_;
    static std::string missing_;
};
std::string OptionsTest::folder_;
std::string OptionsTest::missing_;

TEST_F(OptionsTest, EmptyMapAnswersEveryDefault) {
    const Options options(OptionMap{});
    expectFlags(options, "", false);
    EXPECT_FALSE(options.isTromvale());
    for (const Text& text : kTexts) {
        // The one text getter whose answer without a key is not empty: it falls back on the ZELTRA
        // root, checked below.
        if (text.getter != &Options::getMicroServiceInstallRoot) {
            EXPECT_EQ((options.*text.getter)(), u"") << text.key;
        }
    }
    EXPECT_EQ(options.getSymlinkPath(), u"");
    EXPECT_EQ(options.getSupportPackageRoot(), u"");
    // Without this check, an empty install path would let the next two comparisons pass without
    // proving anything.
    EXPECT_FALSE(fl::filesystem::get_install_path().empty());
    EXPECT_EQ(options.getZELTRARoot(), fl::filesystem::get_install_path());
    EXPECT_EQ(options.getMicroServiceInstallRoot(), fl::filesystem::get_install_path());
}

TEST_F(OptionsTest, EachFlagReadsOnlyItsOwnKeyInAnyCaseOfItsValue) {
    const std::vector<std::pair<std::string, bool>> values = {
        {"true", true},   {"TRUE", true},   {"True", true},
        {"false", false}, {"FALSE", false}, {"fAlSe", false},
    };
    for (const Flag& flag : kFlags) {
        for (const auto& [value, expected] : values) {
            // Reads all the getters, not just this flag's, so one that looks at a neighbour's key
            // fails too: 17 flags with 6 values make 102 Options, each asked 17 times.
            expectFlags(Options({{flag.key, value}}), flag.key, expected);
        }
    }
}

TEST_F(OptionsTest, KeysInAnotherCaseAndUnknownKeysChangeNothing) {
    OptionMap map = {{"unknownkey", "yes"}, {"SETFILEASSOC", "false"}, {"zeltraRoot", ""}};
    // "yes" and a missing path would be refused under the real keys, so the fact that Options can
    // be built at all already shows that these are ignored.
    for (const Flag& flag : kFlags) map[upperFirst(flag.key)] = "yes";
    for (const Text& text : kPaths) map[upperFirst(text.key)] = missing_;
    map[upperFirst("tromvaleapplicationname")] = "x";

    const Options options(map);
    expectFlags(options, "", false);
    EXPECT_FALSE(options.isTromvale());
    EXPECT_EQ(options.getZELTRARoot(), fl::filesystem::get_install_path());
}

TEST_F(OptionsTest, TextGettersReturnTheirValueAsUtf16) {
    // Covers characters of different widths: é takes two bytes here and one UTF-16 unit, the emoji
    // four bytes and a surrogate pair. The 13 bytes become 10 units.
    const std::string value = "Caf\xC3\xA9 \xF0\x9F\x8E\x89 v1";
    for (const Text& text : kTexts) {
        const Options options({{text.key, value}});
        EXPECT_EQ((options.*text.getter)(), u"Caf\u00E9 \U0001F389 v1") << text.key;
    }
    for (const Text& text : kPaths) {
        const Options options({{text.key, folder_}});
        // The folder's name is partly random, so the expected text has to be converted at run
        // time.
        EXPECT_EQ((options.*text.getter)(), fl::i18n::to_ustring(folder_)) << text.key;
    }
}

// An empty value is returned as it is, not replaced by a fallback.
TEST_F(OptionsTest, EmptyTextValuesAreReturnedEmpty) {
    // zeltraroot is left out because an empty value for it is refused.
    OptionMap map = {{"symlink", ""}, {"sproot", ""}};
    for (const Text& text : kTexts) map[text.key] = "";
    const Options options(map);
    // Includes microserviceinstallroot: once its key is present, even an empty value keeps the
    // fallback from being used.
    for (const Text& text : kTexts) EXPECT_EQ((options.*text.getter)(), u"") << text.key;
    EXPECT_EQ(options.getSymlinkPath(), u"");
    EXPECT_EQ(options.getSupportPackageRoot(), u"");
}

TEST_F(OptionsTest, TromvaleIsThePresenceOfTheApplicationName) {
    const Options empty(OptionMap{{"tromvaleapplicationname", ""}});
    EXPECT_TRUE(empty.isTromvale());
    EXPECT_EQ(empty.getTromvaleApplicationName(), u"");

    // Another key of the same family does not count; only the name's key decides.
    const Options other(OptionMap{{"tromvaleapplicationfilepath", "/opt/app"}});
    EXPECT_FALSE(other.isTromvale());
}

TEST_F(OptionsTest, MicroServiceInstallRootFallsBackOnTheZeltraRoot) {
    EXPECT_EQ(Options({{"zeltraroot", folder_}}).getMicroServiceInstallRoot(),
              fl::i18n::to_ustring(folder_));
    // The key wins over the fallback, and its value is plain text that is not checked for
    // existence, unlike the path keys.
    EXPECT_EQ(Options({{"zeltraroot", folder_}, {"microserviceinstallroot", "/srv/ms"}})
                  .getMicroServiceInstallRoot(),
              u"/srv/ms");
}

// The fallback goes through the virtual getter, so a replacement counts.
TEST_F(OptionsTest, MicroServiceInstallRootFallsBackOnAReplacedZeltraRoot) {
    struct Replaced : Options {
        using Options::Options;
        std::u16string getZELTRARoot() const override { return u"/replaced/root"; }
    };
    // The map holds a different, valid root, so a fallback that read the map directly would return
    // folder_ and fail here.
    const Replaced replaced(OptionMap{{"zeltraroot", folder_}});
    EXPECT_EQ(replaced.getMicroServiceInstallRoot(), u"/replaced/root");

    const Replaced withKey(OptionMap{{"microserviceinstallroot", "/srv/ms"}});
    EXPECT_EQ(withKey.getMicroServiceInstallRoot(), u"/srv/ms");
}

TEST_F(OptionsTest, EveryBadBooleanKeyIsRefusedWithItsName) {
    for (const Flag& flag : kFlags) {
        EXPECT_EQ(whatOf({{flag.key, "yes"}}),
                  std::string("Invalid value for the key -") + flag.key);
    }
    // Near misses: the whole value must be "true" or "false" apart from case. Spaces or a newline
    // around it are not trimmed, and prefixes, longer words and digits are not accepted.
    for (const char* value : {"", "1", "0", "yes", " true", "true ", "truee", "t", "false\n"}) {
        EXPECT_EQ(whatOf({{"setfileassoc", value}}), "Invalid value for the key -setfileassoc")
            << '"' << value << '"';
    }
}

TEST_F(OptionsTest, BadPathsAreRefusedWithTheirText) {
    const std::string suffix = " does not exist";
    // In the last case the byte FF is not valid UTF-8, and the message carries EF BF BD instead,
    // the encoding of the replacement character U+FFFD.
    const std::vector<std::pair<OptionMap, std::string>> cases = {
        {{{"zeltraroot", ""}}, "Empty ZELTRARoot"},
        {{{"zeltraroot", missing_}}, missing_ + " specified for the key -zeltraroot" + suffix},
        {{{"symlink", missing_}}, missing_ + " specified for the key -symlink" + suffix},
        {{{"sproot", missing_}}, missing_ + " specified for the key -sproot" + suffix},
        {{{"sproot", folder_ + "/bad\xFF"}},
         folder_ + "/bad\xEF\xBF\xBD specified for the key -sproot" + suffix},
    };
    for (const auto& [map, text] : cases) EXPECT_EQ(whatOf(map), text);
}

TEST_F(OptionsTest, TheFirstFailingKeyInCheckOrderDecides) {
    const std::string suffix = " does not exist";
    // Apart from the last, each map has two faults and the message tells which was found first.
    // The order is not the map's own sorted one: "sproot" sorts before "symlink", yet symlink is
    // reported. Paths come before flags, and skiposcommands before install before setfileassoc.
    // The last map has a good path, so the check goes on to the flag.
    const std::vector<std::pair<OptionMap, std::string>> cases = {
        {{{"sproot", missing_}, {"zeltraroot", ""}}, "Empty ZELTRARoot"},
        {{{"sproot", missing_}, {"symlink", missing_}},
         missing_ + " specified for the key -symlink" + suffix},
        {{{"addjavapathentries", "yes"}, {"sproot", missing_}},
         missing_ + " specified for the key -sproot" + suffix},
        {{{"setfileassoc", "yes"}, {"install", "no"}}, "Invalid value for the key -install"},
        {{{"install", "no"}, {"skiposcommands", "1"}}, "Invalid value for the key -skiposcommands"},
        {{{"createacceltask", "x"}, {"startmenushortcut", "x"}},
         "Invalid value for the key -startmenushortcut"},
        {{{"zeltraroot", folder_}, {"runzeltrakova", "on"}},
         "Invalid value for the key -runzeltrakova"},
    };
    for (const auto& [map, text] : cases) EXPECT_EQ(whatOf(map), text);
}

TEST_F(OptionsTest, HelperMembersAreCallable) {
    const Options options({{"kovashown", "TRUE"}, {"isoll", "False"}});
    EXPECT_TRUE(options.compareBooleanValue("kovashown"));
    EXPECT_FALSE(options.compareBooleanValue("isoll"));
    // A key that is not in the map gives false here, so defaults of true, such as isKovaShown's,
    // have to come from the getters.
    EXPECT_FALSE(options.compareBooleanValue("absent"));
    // '@' and '[' are the ASCII neighbours of 'A' and 'Z', so a range that is off by one would
    // change them. The two bytes of É stay as they are, since only ASCII letters are lowered.
    EXPECT_EQ(options.stringToLowerCase("AbC-XYZ@[\xC3\x89]"), "abc-xyz@[\xC3\x89]");
    // The constructor has already accepted this map, so validating it once more must pass as well.
    EXPECT_NO_THROW(options.validateOptionsMap());
}

}  // namespace
