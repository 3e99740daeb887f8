/*
 * Runs the file manager against real files below a temporary app group that each test's fixture
 * creates anew. The tests reach the shared default manager through a reference, act on paths under
 * the group's root, then check the result through the manager or directly with lstat. Failure
 * cases check both the refusal and, where asked for, the error text.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "NorviaPlatform/FileManager.h"
#include "TempAppGroup.h"

using norvia::platform::FileManager;
using norvia::test::TempAppGroup;

namespace {

// Gives the permission bits of the path itself, since lstat does not follow a symbolic link. A
// path that can't be read gives 0, which fails a comparison with 0700 or 0600.
unsigned modeOf(const std::string& path) {
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 0777;
}

class FileManagerTest : public ::testing::Test {
protected:
    TempAppGroup group;
    // Bound after group is constructed, because members are initialized in the order they are
    // declared.
    FileManager& fm = FileManager::defaultManager();
};

}  // namespace

TEST_F(FileManagerTest, DirectoriesComeFromTheHostSettings) {
    EXPECT_EQ(fm.containerRoot(), group.containerRoot());
    EXPECT_EQ(fm.documentsDirectory(), group.documentsDirectory());
    // Trailing slashes are dropped: the path plus "///" reads back as the bare path.
    fm.setTemporaryDirectory(group.temporaryDirectory() + "///");
    EXPECT_EQ(fm.temporaryDirectory(), group.temporaryDirectory());
}

TEST_F(FileManagerTest, ContainerPathIsMadePrivateAndOnlyForPlainNames) {
    auto path = fm.containerPath("group.com.example.host.norviaVaask");
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, group.containerRoot() + "/group.com.example.host.norviaVaask");
    bool isDir = false;
    EXPECT_TRUE(fm.fileExists(*path, &isDir));
    EXPECT_TRUE(isDir);
    EXPECT_EQ(modeOf(*path), 0700u);
    EXPECT_EQ(fm.containerPath("group.com.example.host.norviaVaask"), path);  // again: the same folder
    // The identifier "group..norviaVaask" of a bundle without identifier is still a plain name.
    EXPECT_TRUE(fm.containerPath("group..norviaVaask"));
    // A dot name or a name with a slash would not name a direct child of the container root.
    for (const std::string bad : {"", ".", "..", "a/b", "../../etc", "/abs"})
        EXPECT_FALSE(fm.containerPath(bad)) << bad;
}

TEST_F(FileManagerTest, CreateDirectoryFollowsTheIntermediatesRule) {
    const std::string deep = group.root() + "/a/b/c";
    std::string error;
    // The parent a/b does not exist yet, so creating only the last folder has to fail.
    EXPECT_FALSE(fm.createDirectory(deep, false, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_TRUE(fm.createDirectory(deep, true, nullptr, 0700));
    // The mode applies to the intermediate folders created on the way, not just to the deepest
    // one.
    EXPECT_EQ(modeOf(group.root() + "/a"), 0700u);
    EXPECT_EQ(modeOf(deep), 0700u);
    EXPECT_TRUE(fm.createDirectory(deep, true));    // exists: fine with intermediates
    EXPECT_FALSE(fm.createDirectory(deep, false));  // exists: refused without
    ASSERT_TRUE(fm.writeFile(group.root() + "/file", "x", false));
    // The parent is a regular file, so even permission to create intermediates can't help.
    EXPECT_FALSE(fm.createDirectory(group.root() + "/file/sub", true, &error));
}

TEST_F(FileManagerTest, WriteAndReadFilesExactly) {
    // The explicit length carries the bytes past the NUL after "bin", where a plain C string would
    // end. Ten covers the nine bytes written out and the literal's own terminating NUL.
    const std::string bytes("bin\0ary\xff\n", 10);
    const std::string a = group.root() + "/atomic.bin", p = group.root() + "/plain.bin";
    ASSERT_TRUE(fm.writeFile(a, bytes, true));
    ASSERT_TRUE(fm.writeFile(p, bytes, false));
    EXPECT_EQ(fm.contentsOfFile(a), bytes);
    EXPECT_EQ(fm.contentsOfFile(p), bytes);
    EXPECT_EQ(modeOf(a), 0600u);
    EXPECT_EQ(modeOf(p), 0600u);
    ASSERT_TRUE(fm.writeFile(a, "short", true));  // replaces, leaves no temporary file behind
    EXPECT_EQ(fm.contentsOfFile(a), "short");
    for (const auto& name : fm.contentsOfDirectory(group.root()))
        EXPECT_EQ(name.find(".tmp."), std::string::npos) << name;
    std::string error;
    // Writing does not create a missing parent folder.
    EXPECT_FALSE(fm.writeFile(group.root() + "/missing/x", "y", true, &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(fm.contentsOfFile(group.root()));  // a folder is no file
    EXPECT_FALSE(fm.contentsOfFile(group.root() + "/none"));
}

TEST_F(FileManagerTest, ListingEnumerationAndRemoval) {
    const std::string base = group.root() + "/tree";
    ASSERT_TRUE(fm.createDirectory(base + "/crashlog/sub", true));
    ASSERT_TRUE(fm.writeFile(base + "/b.txt", "b", true));
    ASSERT_TRUE(fm.writeFile(base + "/a.txt", "a", true));
    ASSERT_TRUE(fm.writeFile(base + "/crashlog/crash.txt", "c", true));
    // The link leads to a folder outside the tree that holds a file, so following it would show up
    // both in the enumeration and in the removal.
    ASSERT_EQ(::symlink(group.documentsDirectory().c_str(), (base + "/link").c_str()), 0);
    ASSERT_TRUE(fm.writeFile(group.documentsDirectory() + "/keep", "k", true));

    EXPECT_EQ(fm.contentsOfDirectory(base), (std::vector<std::string>{"a.txt", "b.txt", "crashlog", "link"}));
    // Paths are relative to the base and sorted, with a folder ahead of its contents; the link is
    // listed without what it points to.
    EXPECT_EQ(fm.enumerateDirectory(base),
              (std::vector<std::string>{"a.txt", "b.txt", "crashlog", "crashlog/crash.txt", "crashlog/sub", "link"}));
    EXPECT_TRUE(fm.contentsOfDirectory(base + "/none").empty());

    EXPECT_TRUE(fm.removeItem(base));
    EXPECT_FALSE(fm.fileExists(base));
    EXPECT_TRUE(fm.fileExists(group.documentsDirectory() + "/keep"));  // the link was not followed
    std::string error;
    EXPECT_FALSE(fm.removeItem(base, &error));
    EXPECT_FALSE(error.empty());
}

TEST_F(FileManagerTest, MoveAndCopyRefuseToOverwrite) {
    const std::string a = group.root() + "/a", b = group.root() + "/b", c = group.root() + "/c";
    ASSERT_TRUE(fm.writeFile(a, "A", true));
    ASSERT_TRUE(fm.writeFile(b, "B", true));
    EXPECT_FALSE(fm.moveItem(a, b));
    EXPECT_FALSE(fm.copyItem(a, b));
    // Neither refused call may touch the target, and a must survive too, as it is copied and moved
    // next.
    EXPECT_EQ(fm.contentsOfFile(b), "B");
    EXPECT_TRUE(fm.copyItem(a, c));
    EXPECT_EQ(fm.contentsOfFile(c), "A");
    EXPECT_TRUE(fm.removeItem(c));
    EXPECT_TRUE(fm.moveItem(a, c));
    EXPECT_FALSE(fm.fileExists(a));
    EXPECT_EQ(fm.contentsOfFile(c), "A");
}
