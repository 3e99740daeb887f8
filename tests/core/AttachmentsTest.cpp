// Image attachments written to the temporary directory, each in a private folder of its own.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "ConsoleCapture.h"
#include "NorviaPlatform/FileManager.h"
#include "NorviaPlatform/UIImage.h"
#include "core/Attachments.h"

namespace norvia {
namespace {

namespace ui = platform::ui;

// Points the temporary directory at a fresh folder of its own for the test.
class AttachmentTest : public ::testing::Test {
protected:
    // The old temporary directory is read first, so TearDown has it to restore even if a later
    // step fails. A failed ASSERT in SetUp makes googletest skip the test body, but TearDown still
    // runs.
    void SetUp() override {
        auto& files = platform::FileManager::defaultManager();
        previous_ = files.temporaryDirectory();
        // mkdtemp replaces the six X characters in place, so this must be a writable array and not
        // a pointer to a literal.
        char pattern[] = "/tmp/norvia-devext-XXXXXX";
        ASSERT_NE(::mkdtemp(pattern), nullptr);
        root_ = pattern;
        files.setTemporaryDirectory(root_);
        // The sides differ so that a swap of width and height would show when the written file is
        // decoded again.
        image_ = ui::Image::solid(4, 3, ui::Color(1, 0, 0, 1));
        ASSERT_TRUE(image_);
    }
    // The file manager is shared by the whole process, so its setting is put back before the
    // folder it points to is removed.
    void TearDown() override {
        auto& files = platform::FileManager::defaultManager();
        files.setTemporaryDirectory(previous_);
        files.removeItem(root_);
    }
    // Lists the entries directly below root_. Since attachments get their folders there, the
    // result shows how many were made, and an empty list means nothing was.
    std::vector<std::string> folders() const {
        return platform::FileManager::defaultManager().contentsOfDirectory(root_);
    }

    std::string root_, previous_;
    std::shared_ptr<ui::Image> image_;
};

TEST_F(AttachmentTest, SameIdentifierTwiceGivesTwoFilesInTwoPrivateFolders) {
    test::ConsoleCapture console;
    auto first = createAttachment("pic", *image_, std::nullopt);
    auto second = createAttachment("pic", *image_, std::nullopt);
    ASSERT_TRUE(first);
    ASSERT_TRUE(second);
    // The identifier comes back with ".png" added, and both calls give the same one. Only the
    // paths tell the two attachments apart.
    EXPECT_EQ(first->identifier(), "pic.png");
    EXPECT_EQ(second->identifier(), "pic.png");
    EXPECT_EQ(first->type(), "image/png");
    EXPECT_FALSE(first->options().has_value());
    EXPECT_NE(first->path(), second->path());

    const auto made = folders();
    ASSERT_EQ(made.size(), 2u);
    for (const auto& folder : made) {
        const std::string dir = root_ + "/" + folder;
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        EXPECT_TRUE(S_ISDIR(st.st_mode));
        // The mask drops the file type bits of st_mode and keeps the permissions. 0700 leaves
        // access to the owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0700u) << dir;
        EXPECT_EQ(platform::FileManager::defaultManager().contentsOfDirectory(dir),
                  std::vector<std::string>{"pic.png"});
    }
    for (const auto& attachment : {first, second}) {
        // rfind with position 0 can match only at the start, so a result of 0 means the path
        // begins with root_.
        EXPECT_EQ(attachment->path().rfind(root_ + "/", 0), 0u) << attachment->path();
        auto bytes = platform::FileManager::defaultManager().contentsOfFile(attachment->path());
        ASSERT_TRUE(bytes);
        EXPECT_EQ(*bytes, *image_->pngData());
        auto decoded = ui::Image::fromData(*bytes);
        ASSERT_TRUE(decoded);
        EXPECT_EQ(decoded->width(), 4);
        EXPECT_EQ(decoded->height(), 3);
    }
    EXPECT_EQ(console.text(), "");
}

TEST_F(AttachmentTest, OptionsArePassedThrough) {
    platform::notifications::AttachmentOptions options;
    options.typeHint = "image/png";
    options.thumbnailHidden = true;
    auto attachment = createAttachment("with-options", *image_, options);
    ASSERT_TRUE(attachment);
    EXPECT_EQ(attachment->options(), options);
    EXPECT_EQ(attachment->identifier(), "with-options.png");
}

TEST_F(AttachmentTest, IdentifiersThatAreNotPlainFileNamesAreRefused) {
    test::ConsoleCapture console;
    // The explicit length 3 keeps the null byte inside the string. Without it the literal would
    // end at the null and become "a", a plain name.
    const std::string refused[] = {"../x", "a/b", "/etc/passwd", "..", ".", std::string("a\0b", 3)};
    for (const auto& identifier : refused) {
        EXPECT_EQ(createAttachment(identifier, *image_, std::nullopt), nullptr) << identifier;
    }
    EXPECT_TRUE(folders().empty());  // refused before anything is made
    struct stat st {};
    // With its suffix, "../x" would have landed beside root_ as x.png, so stat has to fail there.
    EXPECT_NE(::stat((root_ + "/../x.png").c_str(), &st), 0);
    EXPECT_EQ(console.text(), "");
}

TEST_F(AttachmentTest, ImageWithoutPngFormGivesAbsentSilently) {
    test::ConsoleCapture console;
    ui::Image empty(0, 0, std::string(), 1.0, ui::Size{});
    // Checks the precondition: a 0 by 0 image has no PNG bytes, so the absent result below comes
    // from that and not from a file error.
    ASSERT_FALSE(empty.pngData().has_value());
    EXPECT_EQ(createAttachment("empty", empty, std::nullopt), nullptr);
    EXPECT_EQ(console.text(), "");
    EXPECT_TRUE(folders().empty());
}

TEST_F(AttachmentTest, FileErrorsPrintTheirDescription) {
    {
        test::ConsoleCapture console;
        // A name longer than the file system allows: the folder is made, the write fails.
        EXPECT_EQ(createAttachment(std::string(300, 'n'), *image_, std::nullopt), nullptr);
        ASSERT_EQ(console.lines().size(), 1u);
        EXPECT_EQ(console.lines()[0].rfind("error ", 0), 0u) << console.lines()[0];
        // The prefix "error " is 6 characters long, so a longer line proves that a description
        // follows it.
        EXPECT_GT(console.lines()[0].size(), 6u);
    }
    {
        // The temporary directory lies below a regular file: the folder cannot be made.
        const std::string blocker = root_ + "/file";
        ASSERT_TRUE(platform::FileManager::defaultManager().writeFile(blocker, "x", false));
        // TearDown sets the directory back to previous_ and removes root_ with the blocker in it,
        // so nothing has to be undone here.
        platform::FileManager::defaultManager().setTemporaryDirectory(blocker);
        test::ConsoleCapture console;
        EXPECT_EQ(createAttachment("pic", *image_, std::nullopt), nullptr);
        ASSERT_EQ(console.lines().size(), 1u);
        EXPECT_EQ(console.lines()[0].rfind("error ", 0), 0u) << console.lines()[0];
    }
}

}  // namespace
}  // namespace norvia
