/*
 * Tests how loadFirstLibrary searches for a library. Copies of a real libplist from the fake iOS
 * root are placed under per-process names in the program's lib/ folder and in the program folder.
 * Each test checks which path gets recorded, that symbols resolve, that a failed load leaves the
 * SharedLibrary as it was, and that destroying it unloads the library. Every placed file is listed
 * so that TearDown removes it.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/ExecutablePath.h"
#include "devices/SharedLibrary.h"

namespace tavrel::devices {
namespace {

namespace fs = std::filesystem;

// Copies of a small library under names no other test uses, beside this program and
// in its lib/ folder, removed afterwards.
class LibrarySearch : public testing::Test {
protected:
    void TearDown() override {
        for (const auto& file : placed) fs::remove(file);
    }

    std::string uniqueName(const std::string& tag) const {
        // The pid stops two test processes running at once from overwriting each other's copies.
        return "libtavrel-search-" + std::to_string(getpid()) + "-" + tag + ".so";
    }

    void place(const fs::path& folder, const std::string& name) {
        fs::create_directories(folder);
        const fs::path source = fs::path(TAVREL_FAKE_IOS_ROOT) / "ios" / "libplist-2.0.so.3";
        fs::copy_file(source, folder / name, fs::copy_options::overwrite_existing);
        // Listed here so that TearDown deletes the copy even when a later assertion ends the test
        // early.
        placed.push_back(folder / name);
    }

    const fs::path programFolder{executableDirectory()};
    std::vector<fs::path> placed;
};

TEST_F(LibrarySearch, LibFolderThenProgramFolderThenLoaderPath) {
    const std::string name = uniqueName("a");
    place(programFolder / "lib", name);
    place(programFolder, name);
    {
        SharedLibrary library;
        ASSERT_TRUE(loadFirstLibrary(library, {name}));
        EXPECT_NE(library.handle, nullptr);
        EXPECT_EQ(library.path, (programFolder / "lib" / name).string());
    }
    // The previous library was destroyed at the closing brace, so the next load starts fresh and
    // finds the program-folder copy first.
    fs::remove(programFolder / "lib" / name);
    {
        SharedLibrary library;
        ASSERT_TRUE(loadFirstLibrary(library, {name}));
        EXPECT_EQ(library.path, (programFolder / name).string());
    }
    {
        // Only along LD_LIBRARY_PATH: the bare name is recorded.
        SharedLibrary library;
        // This test places no file with this name, so only the loader's own search can find it;
        // the path then records the bare name.
        ASSERT_TRUE(loadFirstLibrary(library, {"libplist-2.0.so.3"}));
        EXPECT_EQ(library.path, "libplist-2.0.so.3");
        EXPECT_NE(library.symbol("plist_free"), nullptr);
        EXPECT_EQ(library.symbol("no_such_function"), nullptr);
    }
}

TEST_F(LibrarySearch, EveryFolderCandidateComesBeforeTheFirstBareName) {
    const std::string first = uniqueName("first");
    const std::string second = uniqueName("second");
    place(programFolder, second);
    {
        SharedLibrary library;
        // The bare name comes first in the list, but the folder copy of the second name still
        // wins.
        ASSERT_TRUE(loadFirstLibrary(library, {"libplist-2.0.so.3", second}));
        EXPECT_EQ(library.path, (programFolder / second).string());
    }
    place(programFolder, first);
    {
        SharedLibrary library;
        ASSERT_TRUE(loadFirstLibrary(library, {first, second}));
        EXPECT_EQ(library.path, (programFolder / first).string());
    }
}

TEST_F(LibrarySearch, NothingToOpen) {
    SharedLibrary library;
    library.path = "before";
    // An empty list and an unknown name both return false and leave path unchanged.
    EXPECT_FALSE(loadFirstLibrary(library, {}));
    EXPECT_FALSE(loadFirstLibrary(library, {uniqueName("missing")}));
    EXPECT_EQ(library.handle, nullptr);
    EXPECT_EQ(library.path, "before");
    EXPECT_EQ(library.symbol("plist_free"), nullptr);
}

TEST_F(LibrarySearch, ClosingUnloads) {
    const std::string name = uniqueName("close");
    place(programFolder, name);
    const std::string path = (programFolder / name).string();
    {
        SharedLibrary library;
        ASSERT_TRUE(loadFirstLibrary(library, {name}));
        // RTLD_NOLOAD returns a handle only if the file is already loaded, and it adds a
        // reference, which is released again at once.
        void* again = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
        EXPECT_NE(again, nullptr);
        if (again) dlclose(again);
    }
    // Once the library's destructor has run, nothing is loaded from this path any more.
    EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

}  // namespace
}  // namespace tavrel::devices
