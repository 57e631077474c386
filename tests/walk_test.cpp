/*
 * Checks the path functions and then the directory walk, the latter on real trees. The path tests
 * only compare strings and create no files. Each walk test builds a scratch tree, mostly with
 * touch(), passes roots and exclusion patterns to walk(), and inspects the WalkResult it fills:
 * normalised roots, files in order, notices and unreadable paths. pathsOf() keeps the order of the
 * files, so one comparison covers both which files were found and their sequence.
 */
#include "collection/walk.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "support/bmp_writer.h"

using namespace collection;

namespace {

TEST(Walk, PathsAreNormalisedLexically)
{
    // A ".." is kept here: if a is a symbolic link, a/../b need not be b, and the text alone
    // cannot tell.
    const std::pair<const char*, const char*> cases[] = {
        {"photos", "photos"},         {"photos/", "photos"},      {"photos//2024///", "photos/2024"},
        {"./photos/./2024/.", "photos/2024"}, {".", "."},          {"./", "."},
        {"/", "/"},                   {"//", "/"},                {"/./home//me/", "/home/me"},
        {"../up/./x", "../up/x"},     {"a/../b", "a/../b"},       {"/.", "/"},
    };
    for (const auto& [given, expected] : cases) EXPECT_EQ(normalisePath(given), expected) << given;
    EXPECT_EQ(joinPath("/", "etc"), "/etc");
    EXPECT_EQ(joinPath(".", "a.jpg"), "./a.jpg");
    EXPECT_TRUE(isUnder("a/b/c.jpg", "a/b"));
    EXPECT_TRUE(isUnder("a/b", "a/b"));
    // A shared prefix is not enough, the match has to end at a separator: "a/bc.jpg" starts with
    // "a/b" yet lies beside it.
    EXPECT_FALSE(isUnder("a/bc.jpg", "a/b"));
    EXPECT_TRUE(isUnder("/x.jpg", "/"));
}

TEST(Walk, AbsolutePathsAreTheWorkingDirectoryJoinedAndNormalisedLexically)
{
    // Unlike normalisePath(), this folds "..", and at the root it stops at "/". An empty working
    // directory leaves the result relative: in a/../../b the first ".." cancels a and the second
    // stays, giving ../b. An empty path stays empty rather than becoming the working directory.
    const struct {
        const char *cwd, *path, *expected;
    } cases[] = {
        {"/home/u", "photos", "/home/u/photos"},          {"/home/u", "./photos//2024/", "/home/u/photos/2024"},
        {"/home/u", ".", "/home/u"},                      {"/home/u", "..", "/home"},
        {"/home/u", "photos/x/../2024", "/home/u/photos/2024"}, {"/home/u", "../../../..", "/"},
        {"/", "a", "/a"},                                 {"/home/u", "/etc//./x/..", "/etc"},
        {"/home/u", "/..", "/"},                          {"", "a/../../b", "../b"},
        {"", "./a", "a"},                                 {"/home/u", "", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(absolutePath(c.cwd, c.path), c.expected) << c.cwd << " " << c.path;
}

TEST(Walk, PictureExtensionsInAnyCase)
{
    for (const char* name : {"a.jpg", "a.JPG", "b.Jpeg", "c.png", "d.PnG", "e.bmp", ".jpg", "x.tar.BMP", "a.jpe",
                             "a.JFIF", "a.webp", "a.tif", "a.TIFF", "a.gif", "a.heic", "a.HEIF", "a.hif", "a.avif",
                             "a.jxl"})
        EXPECT_TRUE(hasPictureExtension(name)) << name;
    // In the last name the dot belongs to the directory, so x has no extension.
    for (const char* name : {"a.jpgx", "a.mov", "jpg", "a.jp", "a.png.txt", "a.", "a.jpeg~", "a.dng", "a.CR2",
                             "d.jpg/x"})
        EXPECT_FALSE(hasPictureExtension(name)) << name;
}

std::vector<std::string> pathsOf(const WalkResult& r)
{
    std::vector<std::string> out;
    for (const WalkedFile& f : r.files) out.push_back(f.path);
    return out;
}

void touch(const std::string& path, const std::string& content = "x") { writeFile(path, {content.begin(), content.end()}); }

TEST(Walk, RecursesInByteOrderWithoutFollowingDirectoryLinks)
{
    const TempDir t;
    namespace fs = std::filesystem;
    fs::create_directories(t.file("root/sub/deeper"));
    fs::create_directories(t.file("root/@eaDir"));
    fs::create_directories(t.file("root/photos.jpg"));   // a directory with a picture's name is walked
    fs::create_directories(t.file("elsewhere"));
    touch(t.file("root/b.JPG"));
    touch(t.file("root/B.png"));
    touch(t.file("root/a b.bmp"));
    touch(t.file("root/\xc3\xa9t\xc3\xa9.jpeg"));
    touch(t.file("root/notes.txt"));
    // Five bytes where the other files have one, so the size checked through alias.bmp shows that
    // the link was followed.
    touch(t.file("root/sub/deeper/z.bmp"), "12345");
    touch(t.file("root/photos.jpg/in.png"));
    touch(t.file("root/@eaDir/thumb.jpg"));
    touch(t.file("root/sub/.thumbnails.png"));
    touch(t.file("elsewhere/outside.jpg"));
    fs::create_directory_symlink(t.file("elsewhere"), t.file("root/linked"));
    fs::create_symlink(t.file("root/sub/deeper/z.bmp"), t.file("root/alias.bmp"));
    fs::create_symlink(t.file("missing.jpg"), t.file("root/dangling.jpg"));
    touch(t.file("root/two\nlines.jpg"));
    // Opening a FIFO for reading can block until a writer comes, so a picture's name must not be
    // enough to have it listed.
    ASSERT_EQ(mkfifo(t.file("root/pipe.png").c_str(), 0644), 0);

    WalkResult r;
    walk({t.path + "//root/./"}, {"@eaDir", ".thumb*"}, r);
    const std::string root = t.path + "/root";
    ASSERT_EQ(r.roots, std::vector<std::string>{root});
    // Bytes compare unsigned: 'B' (0x42) precedes 'a' (0x61), the space in "a b" (0x20) precedes
    // the 'l' of "alias", and the accented name (0xc3) comes last.
    EXPECT_EQ(pathsOf(r), (std::vector<std::string>{
                              root + "/B.png", root + "/a b.bmp", root + "/alias.bmp", root + "/b.JPG",
                              root + "/photos.jpg/in.png", root + "/sub/deeper/z.bmp",
                              root + "/\xc3\xa9t\xc3\xa9.jpeg"}));
    EXPECT_EQ(r.files[2].size, 5u);   // the link's target
    struct stat st;
    ASSERT_EQ(stat((root + "/sub/deeper/z.bmp").c_str(), &st), 0);
    // Index 5 is z.bmp in the order above. The seconds are widened before the multiplication, so
    // the product is formed in 64 bits.
    EXPECT_EQ(r.files[5].mtimeNs, std::int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);

    // Keyed by path, so the checks do not depend on the order of the notices.
    std::map<std::string, std::pair<WalkNotice::Kind, std::string>> notices;
    for (const WalkNotice& n : r.notices) notices[n.path] = {n.kind, n.reason};
    // notes.txt and the link to a directory are passed over without a notice.
    ASSERT_EQ(notices.size(), 5u);
    EXPECT_EQ(notices[root + "/@eaDir"], std::make_pair(WalkNotice::Kind::Skipped, std::string("excluded by --exclude @eaDir")));
    EXPECT_EQ(notices[root + "/sub/.thumbnails.png"].second, "excluded by --exclude .thumb*");
    EXPECT_EQ(notices[root + "/two\nlines.jpg"].first, WalkNotice::Kind::Skipped);
    EXPECT_EQ(notices[root + "/pipe.png"].first, WalkNotice::Kind::Skipped);
    EXPECT_EQ(notices[root + "/dangling.jpg"].first, WalkNotice::Kind::Failed);
    // A dangling link gets a Failed notice but does not count as unreadable, unlike a missing
    // root.
    EXPECT_TRUE(r.unreadable.empty());
}

TEST(Walk, FileRootsMissingRootsAndOverlaps)
{
    const TempDir t;
    std::filesystem::create_directories(t.file("d/e"));
    touch(t.file("d/e/x.png"));
    touch(t.file("d/readme"));   // a file named as a root is taken whatever its name
    WalkResult r;
    walk({t.file("d/readme"), t.file("d"), t.file("d/e/"), t.file("d"), t.file("gone")}, {}, r);
    EXPECT_EQ(r.roots, (std::vector<std::string>{t.file("d/readme"), t.file("d"), t.file("d/e"), t.file("gone")}));
    // d/e lies inside d and d is given twice, yet x.png is listed once. The files are sorted
    // across roots, so it precedes readme although readme was named first.
    EXPECT_EQ(pathsOf(r), (std::vector<std::string>{t.file("d/e/x.png"), t.file("d/readme")}));
    ASSERT_EQ(r.notices.size(), 1u);
    EXPECT_EQ(r.notices[0].kind, WalkNotice::Kind::Failed);
    EXPECT_EQ(r.notices[0].reason, "No such file or directory");
    EXPECT_EQ(r.unreadable, std::vector<std::string>{t.file("gone")});
}

TEST(Walk, UnreadableDirectoryIsReportedAndRemembered)
{
    if (geteuid() == 0) GTEST_SKIP() << "permissions do not bind root";
    const TempDir t;
    std::filesystem::create_directories(t.file("d/locked"));
    touch(t.file("d/ok.jpg"));
    touch(t.file("d/locked/hidden.jpg"));
    ASSERT_EQ(chmod(t.file("d/locked").c_str(), 0), 0);
    WalkResult r;
    walk({t.file("d")}, {}, r);
    // The mode is restored before the checks, since an assertion may leave the test early and the
    // directory could then not be emptied.
    chmod(t.file("d/locked").c_str(), 0755);
    EXPECT_EQ(pathsOf(r), std::vector<std::string>{t.file("d/ok.jpg")});
    EXPECT_EQ(r.unreadable, std::vector<std::string>{t.file("d/locked")});
    ASSERT_EQ(r.notices.size(), 1u);
    EXPECT_EQ(r.notices[0].reason, "Permission denied");
}

}  // namespace
