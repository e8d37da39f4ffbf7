#include "fl/filesystem.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "fl/i18n.h"

namespace {

namespace fs = std::filesystem;

// A fresh folder for each test, removed with everything in it afterwards.
class TempFolder : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string pattern = (fs::temp_directory_path() / "qvfs-XXXXXX").string();
        ASSERT_NE(mkdtemp(pattern.data()), nullptr);
        root_ = pattern;
    }
    void TearDown() override { fs::remove_all(root_); }

    fs::path root_;
};

std::u16string utf16(const fs::path& path) { return fl::i18n::to_ustring(path.string()); }

TEST_F(TempFolder, ExistsFollowsLinksAndAnswersForEveryKindOfPath) {
    std::ofstream(root_ / "file") << "x";
    std::ofstream(root_ / "caf\xC3\xA9") << "x";
    fs::create_directory(root_ / "folder");
    fs::create_symlink(root_ / "file", root_ / "link");
    fs::create_symlink(root_ / "missing", root_ / "dangling");

    const struct {
        std::u16string path;
        bool exists;
    } cases[] = {
        {utf16(root_ / "file"), true},
        {utf16(root_ / "folder"), true},
        {utf16(root_ / "folder") + u"/", true},
        {utf16(root_ / "link"), true},
        {utf16(root_) + u"/caf\u00E9", true},
        {utf16(root_ / "missing"), false},
        {utf16(root_ / "dangling"), false},
        {utf16(root_ / "file") + u"/", false},
        {utf16(root_ / "file") + std::u16string(1, u'\0') + u"x", false},
        {u"", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(fl::filesystem::exists(c.path), c.exists) << fl::i18n::to_string(c.path);
    }
}

TEST(InstallPath, IsTheParentOfTheFolderThatHoldsTheLibrary) {
    const fs::path library = fs::canonical(QV_FILESYSTEM_LIBRARY);
    EXPECT_EQ(fl::filesystem::get_install_path(), utf16(library.parent_path().parent_path()));
}

// A copy of the library in another product tree, reached through a
// symbolic link to its folder, answers with that tree's real install folder.
TEST_F(TempFolder, InstallPathFollowsTheLoadedCopyOfTheLibrary) {
    const fs::path platform = root_ / "product" / "linux64";
    fs::create_directories(platform);
    const fs::path copy = platform / fs::path(QV_FILESYSTEM_LIBRARY).filename();
    fs::copy_file(QV_FILESYSTEM_LIBRARY, copy);
    fs::create_directory_symlink(platform, root_ / "shortcut");

    const std::string loadedAs = (root_ / "shortcut" / copy.filename()).string();
    void* handle = dlopen(loadedAs.c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(handle, nullptr) << dlerror();
    using GetInstallPath = std::u16string (*)();
    const auto getInstallPath = reinterpret_cast<GetInstallPath>(
        dlsym(handle, "_ZN2fl10filesystem16get_install_pathB5cxx11Ev"));
    ASSERT_NE(getInstallPath, nullptr) << dlerror();
    EXPECT_EQ(getInstallPath(), utf16(fs::canonical(root_ / "product")));
    dlclose(handle);
}

}  // namespace
