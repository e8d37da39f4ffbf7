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

// A copy of the library in a product tree of its own, below the test's
// folder; it answers with that tree's real install folder.
class LibraryCopy : public TempFolder {
  protected:
    void SetUp() override {
        TempFolder::SetUp();
        product_ = root_ / "product";
        fs::create_directories(product_ / "linux64");
        fs::copy_file(QV_FILESYSTEM_LIBRARY, product_ / "linux64" / libraryName());
    }
    void TearDown() override {
        if (handle_) dlclose(handle_);
        TempFolder::TearDown();
    }

    static fs::path libraryName() { return fs::path(QV_FILESYSTEM_LIBRARY).filename(); }

    // Loads the copy under the name `loadAs` and returns its get_install_path.
    using GetInstallPath = std::u16string (*)();
    GetInstallPath load(const fs::path& loadAs) {
        handle_ = dlopen(loadAs.c_str(), RTLD_NOW | RTLD_LOCAL);
        if (!handle_) return nullptr;
        return reinterpret_cast<GetInstallPath>(
            dlsym(handle_, "_ZN2fl10filesystem16get_install_pathB5cxx11Ev"));
    }

    fs::path product_;
    void* handle_ = nullptr;
};

TEST_F(LibraryCopy, InstallPathFollowsALinkToTheFolderOfTheLoadedCopy) {
    fs::create_directory_symlink(product_ / "linux64", root_ / "shortcut");
    const GetInstallPath getInstallPath = load(root_ / "shortcut" / libraryName());
    ASSERT_NE(getInstallPath, nullptr) << dlerror();
    EXPECT_EQ(getInstallPath(), utf16(fs::canonical(product_)));
}

// Loaded through a path relative to the current folder, the copy keeps the
// install folder it had when it was loaded after the host changes folder.
TEST_F(LibraryCopy, InstallPathIsResolvedWhenTheLibraryIsLoaded) {
    const fs::path before = fs::current_path();
    fs::current_path(root_);
    const GetInstallPath getInstallPath = load(fs::path("product") / "linux64" / libraryName());
    fs::current_path("/");
    const std::u16string installPath = getInstallPath ? getInstallPath() : u"";
    fs::current_path(before);
    ASSERT_NE(getInstallPath, nullptr) << dlerror();
    EXPECT_EQ(installPath, utf16(fs::canonical(product_)));
}

}  // namespace
