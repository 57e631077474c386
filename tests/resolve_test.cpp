// resolve and undo as a user runs them, on a tree made here: every action applied and undone to
// the byte, the dry run, and each refusal that keeps a picture from losing its last copy.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <fstream>
#include <map>

#include "support/bmp_writer.h"
#include "support/resolve_tree.h"
#include "support/search_run.h"

namespace {

// Each row drives one round of the test below. The first three result strings come from resolve,
// undone comes from undo, and indexRun from the index run that follows it.
struct Case {
    const char* option;
    const char* past;    // the summary's verb
    const char* index;   // what became of the index's entries
    // The one @ in it is replaced by the tree's path before the text is looked for, because each
    // round runs in a new temporary tree.
    const char* undone;  // what undo says of the index, after "@/idx"
    // Compared as the text right after "Images: " and right before ", 0 removed", so it has to
    // give the new, updated and unchanged counts in that order.
    const char* indexRun;   // what the index run after undo finds
};

// Every round goes through dry run, applied run, index run, applied run again, undo and index run
// on one tree. Each step judges the state the one before it left, so they cannot be reordered: the
// second applied run, for instance, needs the first one's log still open.
TEST(Resolve, EachActionAppliedThenUndoneLeavesTheTreeAsItWas)
{
    // Trash and move take the path away, so the entries leave the index and undo can only say that
    // they are missing: the next index run then finds 2 new beside the 2 keepers. The link actions
    // keep the path in place, so its entry is updated on the way there and on the way back, and
    // all 4 end up unchanged.
    const char* const unlisted = "2 restored files are not in @/idx: run cedd-search index to add them back\n";
    const char* const updated = "Index @/idx: 2 entries updated\n";
    const Case cases[] = {{"--trash", "trashed", "2 entries removed, 0 updated", unlisted, "2 new, 0 updated, 2 unchanged"},
                          {"--move-to moved", "moved", "2 entries removed, 0 updated", unlisted, "2 new, 0 updated, 2 unchanged"},
                          {"--hardlink", "linked", "0 entries removed, 2 updated", updated, "0 new, 0 updated, 4 unchanged"},
                          {"--symlink", "linked", "0 entries removed, 2 updated", updated, "0 new, 0 updated, 4 unchanged"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.option);
        const TempDir work;
        makePlannedTree(work);
        // Kept whole, without pictures(), so that the dry run's check also covers the plan, the
        // index and a log that should not have been made.
        const TreeSnapshot before = snapshotTree(work.path);

        SearchRun dry = runSearch(work, std::string("resolve plan ") + c.option, "/dev/null", kHome);
        EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
        EXPECT_NE(dry.out.find(std::string("Resolved (dry run, nothing changed): 2 ") + c.past + ", 0 skipped"),
                  std::string::npos)
            << dry.out;
        EXPECT_EQ(snapshotTree(work.path), before);

        SearchRun applied = runSearch(work, std::string("resolve plan --apply ") + c.option, "/dev/null", kHome);
        EXPECT_EQ(applied.status, 0) << applied.out << applied.err;
        EXPECT_NE(applied.out.find(std::string("Resolved: 2 ") + c.past + ", 0 skipped"), std::string::npos) << applied.out;
        struct stat st;
        const std::string member = work.file("photos/b/sea-copy.bmp");
        // True for --hardlink and --symlink, whose names contain "link". It decides both whether
        // the member's path must still exist and how many entries the index run must find: 4 with
        // the links, 2 once the members are gone.
        const bool linked = std::string(c.option).find("link") != std::string::npos;
        // lstat looks at the path itself, so a symbolic link counts as present whatever it leads
        // to. It also fills st for the inode and file type checks that follow.
        EXPECT_EQ(lstat(member.c_str(), &st) == 0, linked);
        if (std::string(c.option) == "--hardlink") {
            struct stat keeper;
            ASSERT_EQ(stat(work.file("ref/sea.bmp").c_str(), &keeper), 0);
            // Equal bytes would not tell a link from a second copy. The same inode number shows
            // that the member's path has become another name of the keeper's file.
            EXPECT_EQ(st.st_ino, keeper.st_ino);
        }
        if (std::string(c.option) == "--symlink") EXPECT_TRUE(S_ISLNK(st.st_mode));
        // The index was told: an index run finds nothing to catch up on.
        EXPECT_NE(applied.out.find("Index " + work.path + "/idx: " + c.index + "\n"), std::string::npos) << applied.out;
        SearchRun index = runSearch(work, "index idx photos ref");
        // rfind with position 0 can match only at the very start, so this is a test of the prefix:
        // the summary has to be the first thing the index run writes to its error stream.
        EXPECT_EQ(index.err.rfind(std::string("Images: 0 new, 0 updated, ") + (linked ? "4" : "2") +
                                      " unchanged, 0 removed, 0 skipped, 0 failed",
                                  0),
                  0u)
            << index.err;
        if (std::string(c.option) == "--trash") {
            const std::string info = readText(work.file("home/.local/share/Trash/info/sea-copy.bmp.trashinfo"));
            // The home trash records the absolute path of the original. The match stops at
            // DeletionDate= because the time after it differs from run to run.
            EXPECT_NE(info.find("[Trash Info]\nPath=" + work.path + "/photos/b/sea-copy.bmp\nDeletionDate="), std::string::npos) << info;
        }
        // Run again: everything is done, nothing more happens.
        SearchRun again = runSearch(work, std::string("resolve plan --apply ") + c.option, "/dev/null", kHome);
        EXPECT_EQ(again.status, 0) << again.out;
        EXPECT_NE(again.out.find("(done before)"), std::string::npos) << again.out;

        SearchRun undo = runSearch(work, "undo plan.log", "/dev/null", kHome);
        EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
        EXPECT_NE(undo.out.find("Undone: 2 restored, 0 not"), std::string::npos) << undo.out;
        // Both sides pass through pictures() because plan.log now exists and the index may have
        // changed. The promise of undo concerns the pictures and their folders, not these working
        // files.
        EXPECT_EQ(pictures(snapshotTree(work.path)), pictures(before));
        // The index is told, or says what it lacks: the next index run agrees.
        std::string said = c.undone;
        said.replace(said.find('@'), 1, work.path);
        EXPECT_NE(undo.out.find(said), std::string::npos) << undo.out;
        const SearchRun after = runSearch(work, "index idx photos ref");
        EXPECT_EQ(after.err.rfind(std::string("Images: ") + c.indexRun + ", 0 removed", 0), 0u) << after.err;
    }
}

// The test process itself plays the other run by holding the lock file. It checks that a busy
// index costs only the index update, never the actions, and that a repeated resolve makes up for
// it.
TEST(Resolve, AnIndexLockedByAnotherRunIsSaidAndCaughtUpByTheNextRun)
{
    const TempDir work;
    makePlannedTree(work);
    // The index's bytes from before the run. Comparing them afterwards shows that the locked index
    // was not even partly rewritten.
    const std::string index = readText(work.file("idx"));
    // A lock taken with flock belongs to this open of the file, so the program's own open of
    // idx.lock conflicts with it. O_CREAT covers the case where no lock file is there yet.
    const int lock = open(work.file("idx.lock").c_str(), O_RDWR | O_CREAT, 0644);
    ASSERT_GE(lock, 0);
    ASSERT_EQ(flock(lock, LOCK_EX), 0);
    SearchRun run = runSearch(work, "resolve plan --trash --apply", "/dev/null", kHome);
    // What was done stays done: the actions are made and logged, the index only waits.
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("Resolved: 2 trashed, 0 skipped\n"), std::string::npos) << run.out;
    // The whole error output is compared, so a second message, or one that blames the plan or the
    // log, would fail here too.
    EXPECT_EQ(run.err, "cedd-search resolve: " + work.path +
                           "/idx: locked by another run; it was not updated (the next index run catches up)\n");
    EXPECT_EQ(readText(work.file("idx")), index);
    EXPECT_FALSE(std::filesystem::exists(work.file("photos/b/sea-copy.bmp")));
    // Closing the descriptor gives up the lock. Until then every resolve run on this index would
    // report it as locked.
    close(lock);
    // The same command again updates it.
    SearchRun again = runSearch(work, "resolve plan --trash --apply", "/dev/null", kHome);
    EXPECT_EQ(again.status, 0) << again.err;
    // This run has no member left to trash, yet it must still report 2 entries removed: the index
    // update covers what an earlier run did and could not pass on.
    EXPECT_NE(again.out.find("Index " + work.path + "/idx: 2 entries removed, 0 updated\n"), std::string::npos)
        << again.out;
    EXPECT_EQ(runSearch(work, "undo plan.log", "/dev/null", kHome).status, 0);
}

// Which run wins depends on timing, so the race is repeated on four new trees. The checks accept
// either winner and look at what must hold in both cases: the number of originals kept, and a log
// that undo can replay.
TEST(Resolve, TwoRunsAtOnceNeverBothActAndTheirLogStillUndoes)
{
    // Two applied runs of one plan started together: one acts, the other is refused or finds
    // everything done; never a member acted on twice, never a log undo cannot read.
    for (int round = 0; round < 4; ++round) {
        SCOPED_TRACE(round);
        const TempDir work;
        // The argument 24 leads to 25 members to act on, which is the number expected in the trash
        // and from undo. A longer run also gives the two processes more time to overlap.
        makeResolveTree(work, 24);
        ASSERT_EQ(runSearch(work, "duplicates idx --groups --reference ref --plan plan").status, 0);
        const TreeSnapshot before = pictures(snapshotTree(work.path));
        // Running starts the program and returns at once, and finish() waits for it. Both are
        // therefore started before either is waited for; finishing the first one here would remove
        // the race.
        Running first(searchInTree(work, "resolve plan --hardlink --apply"));
        Running second(searchInTree(work, "resolve plan --hardlink --apply"));
        const Finished a = first.finish(), b = second.finish();
        for (const Finished* f : {&a, &b}) {
            // Status 0 covers the run that acted and also a late one that found everything done.
            // The only other outcome allowed is the refusal with its own message, so a crash or
            // another error with status 2 does not pass.
            EXPECT_TRUE(f->status == 0 || (f->status == 2 && f->err.find("another resolve run is acting on this plan now") !=
                                                                 std::string::npos))
                << f->status << " " << f->out << f->err;
        }
        // Without this, two runs that refused each other would satisfy the loop above while
        // nothing was done.
        EXPECT_TRUE(a.status == 0 || b.status == 0);
        size_t held = 0;
        // Hard linking puts the member's original in the trash before the link takes its place, so
        // the files there count the actions made. A member acted on twice would push the count
        // above 25. The cast to void only keeps the compiler from warning about the unused e.
        for (const auto& e : std::filesystem::directory_iterator(work.file("home/.local/share/Trash/files"))) ++held, (void)e;
        EXPECT_EQ(held, 25u);   // each original once
        SearchRun undo = runSearch(work, "undo plan.log", "/dev/null", kHome);
        EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
        EXPECT_NE(undo.out.find("Undone: 25 restored, 0 not"), std::string::npos) << undo.out;
        EXPECT_EQ(pictures(snapshotTree(work.path)), before);
    }
}

// Goes through the two locks in turn: the plan's, then the log's for resolve, then the log's for
// undo. After each refusal the tree is compared with its last known state, and once the lock is
// gone the same command has to work.
TEST(Resolve, APlanOrLogInUseByAnotherRunIsRefusedBeforeAnythingIsDone)
{
    const TempDir work;
    makePlannedTree(work);
    const TreeSnapshot before = pictures(snapshotTree(work.path));
    // What another run holds: the plan (a resolve of it), the log (a resolve or undo of it).
    const auto held = [&](const char* file) {
        // flock needs no write access, so opening for reading is enough. O_CREAT matters for
        // plan.log, which does not exist when it is first held here: the file is made empty, and
        // the later applied run must accept that empty file as its log.
        const int fd = open(work.file(file).c_str(), O_RDONLY | O_CREAT, 0644);
        // EXPECT and not ASSERT, because a fatal assertion returns without a value and so cannot
        // stand in a lambda that returns the descriptor.
        EXPECT_EQ(flock(fd, LOCK_EX), 0);
        return fd;
    };
    int fd = held("plan");
    SearchRun run = runSearch(work, "resolve plan --trash --apply", "/dev/null", kHome);
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_EQ(run.err, "cedd-search resolve: plan: another resolve run is acting on this plan now; nothing more was done\n");
    // The plan's lock is tried before the log is made, so a refused run leaves no empty log
    // behind.
    EXPECT_FALSE(std::filesystem::exists(work.file("plan.log")));
    // A dry run changes nothing: it may look while another acts.
    EXPECT_EQ(runSearch(work, "resolve plan --trash", "/dev/null", kHome).status, 0);
    close(fd);

    fd = held("plan.log");
    run = runSearch(work, "resolve plan --trash --apply", "/dev/null", kHome);
    EXPECT_EQ(run.status, 2) << run.out;
    EXPECT_EQ(run.err, "cedd-search resolve: plan.log: another resolve or undo run is using this log now; nothing more "
                       "was done\n");
    EXPECT_EQ(pictures(snapshotTree(work.path)), before);
    close(fd);

    ASSERT_EQ(runSearch(work, "resolve plan --trash --apply", "/dev/null", kHome).status, 0);
    // The state an undo has to leave alone when it is refused: the members are in the trash and
    // must stay there, neither restored nor half restored.
    const TreeSnapshot trashed = pictures(snapshotTree(work.path));
    fd = held("plan.log");
    SearchRun undo = runSearch(work, "undo plan.log", "/dev/null", kHome);
    EXPECT_EQ(undo.status, 2) << undo.out;
    EXPECT_NE(undo.err.find("plan.log: another resolve or undo run is using this log now"), std::string::npos) << undo.err;
    EXPECT_EQ(pictures(snapshotTree(work.path)), trashed);
    close(fd);
    EXPECT_EQ(runSearch(work, "undo plan.log", "/dev/null", kHome).status, 0);
    EXPECT_EQ(pictures(snapshotTree(work.path)), before);
}

// Removes the lock file together with the index, so that either of them turning up again must be
// the run's own doing. The actions themselves still succeed, hence status 1 and not the 2 of a
// refused run.
TEST(Resolve, AnIndexGoneSinceThePlanIsSaidAndNothingIsMadeInItsPlace)
{
    const TempDir work;
    makePlannedTree(work);
    std::filesystem::remove(work.file("idx"));
    std::filesystem::remove(work.file("idx.lock"));
    SearchRun run = runSearch(work, "resolve plan --trash --apply", "/dev/null", kHome);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("Resolved: 2 trashed, 0 skipped\n"), std::string::npos) << run.out;
    EXPECT_EQ(run.err, "cedd-search resolve: " + work.path +
                           "/idx: No such file or directory; it was not updated\n");
    EXPECT_FALSE(std::filesystem::exists(work.file("idx")));
    // Opening a lock file in the usual way creates it. The run has to notice the missing index
    // without leaving a lock for an index that does not exist.
    EXPECT_FALSE(std::filesystem::exists(work.file("idx.lock")));
}

// Forgetting is final: the originals leave the trash and the log is marked closed, so the undo at
// the end has nothing to give back and must refuse with status 2. The keeper is checked in
// between, as it is now the last copy.
TEST(Resolve, UndoForgetEmptiesWhatTheTrashKeptAndClosesTheLog)
{
    const TempDir work;
    makePlannedTree(work);
    ASSERT_EQ(runSearch(work, "resolve plan --trash --apply", "/dev/null", kHome).status, 0);
    SearchRun forget = runSearch(work, "undo plan.log --forget", "/dev/null", kHome);
    EXPECT_EQ(forget.status, 0) << forget.err;
    EXPECT_NE(forget.out.find("Forgotten: 2 removed from the trash; the log is closed"), std::string::npos) << forget.out;
    EXPECT_FALSE(std::filesystem::exists(work.file("home/.local/share/Trash/files/sea-copy.bmp")));
    // A trashed file has two parts, the file itself and its record under info. A record left alone
    // would show a trash entry with nothing behind it.
    EXPECT_FALSE(std::filesystem::exists(work.file("home/.local/share/Trash/info/sea-copy.bmp.trashinfo")));
    EXPECT_TRUE(std::filesystem::exists(work.file("ref/sea.bmp")));
    SearchRun undo = runSearch(work, "undo plan.log", "/dev/null", kHome);
    EXPECT_EQ(undo.status, 2);
    EXPECT_NE(undo.err.find("closed by undo --forget"), std::string::npos) << undo.err;
}

// A change made after the plan, the reason resolve gives, and the member it spares.
struct Refusal {
    const char* name;
    // Called on a tree whose plan is already written, so the plan still describes the state from
    // before the change.
    void (*change)(const TempDir& work);
    // Every % stands for the tree's path. Some reasons name both the member and its keeper, so
    // there can be more than one.
    const char* reason;
    // A path below the tree that must exist after the dry run and after the applied run. It is the
    // group's surviving file, which is the keeper in some rows and the member in others.
    const char* spared;
};

// The extra byte also changes the modification time, yet the expected reason is the size, so this
// row fixes the order in which resolve compares them as well.
void appendByte(const TempDir& w) { std::ofstream(w.file("photos/b/sea-copy.bmp"), std::ios::app) << 'x'; }
// setMtime takes nanoseconds, so this is one second after the epoch. Size and bytes stay as they
// were, and a time that differs in either direction has to count as a change.
void touchLater(const TempDir& w) { setMtime(w.file("photos/b/sea-copy.bmp"), 1000000000); }
// Overwrites one byte in place and then puts the old time back. Size and time both agree with the
// plan, so only reading the content again can reveal the change.
void sameSizeAndTime(const TempDir& w)
{
    const std::string path = w.file("photos/b/sea-copy.bmp");
    struct stat st;
    ASSERT_EQ(stat(path.c_str(), &st), 0);
    // Opening with in and out together keeps the existing bytes. With out alone the file would be
    // cut to nothing, and the size would give the change away.
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekp(100);
    f.put('\x7f');
    // Closed before the time is set, because the byte may still be in the stream's buffer, and
    // writing it out later would give the file a new modification time.
    f.close();
    // Widened to 64 bits before the multiplication, since seconds since the epoch times a thousand
    // million do not fit in 32 bits. The nanoseconds are added so that the time comes back
    // exactly.
    setMtime(path, int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec);
}
void keeperGone(const TempDir& w) { std::filesystem::remove(w.file("ref/sea.bmp")); }
// The member becomes a second name of the keeper's own file, so its bytes still agree with the
// plan. It is removed first because create_hard_link fails on a path that exists.
void memberIsKeeperLink(const TempDir& w)
{
    std::filesystem::remove(w.file("photos/b/sea-copy.bmp"));
    std::filesystem::create_hard_link(w.file("ref/sea.bmp"), w.file("photos/b/sea-copy.bmp"));
}
// After this edit resolve is asked to act on ref/sea.bmp. The reference folder has to protect it
// even when the plan says otherwise.
void referenceMemberActed(const TempDir& w) { editPlan(w, "ref/sea.bmp", "photos/b/sea-copy.bmp"); }
// Leaves the group without a keeper, so carrying the plan out literally would remove its last
// copy.
void noKeeper(const TempDir& w) { editPlan(w, "ref/sea.bmp", ""); }
// The plan edited: a member's path, or its hash gone (as an imported entry has none).
void replaceInPlan(const TempDir& w, const std::string& from, const std::string& to, const std::string& after = "")
{
    std::string plan = readText(w.file("plan"));
    // With after given, the search starts at that member's path and finds the first match behind
    // it, which relies on a member's other fields following its path. An unknown member gives npos
    // as the start, nothing is found, and the assertion below reports it.
    const size_t at = plan.find(from, after.empty() ? 0 : plan.find("\"path\": \"" + w.file(after) + "\""));
    ASSERT_NE(at, std::string::npos) << from;
    plan.replace(at, from.size(), to);
    writeFile(w.file("plan"), std::vector<unsigned char>(plan.begin(), plan.end()));
}
void keeperByTwoSpellings(const TempDir& w)
{
    // photos/b/../../ref/sea.bmp goes up two folders and down again to the keeper itself.
    // Comparing the two paths as text would take them for different files, and trashing the member
    // would trash the keeper.
    replaceInPlan(w, "\"path\": \"" + w.file("photos/b/sea-copy.bmp") + "\"", "\"path\": \"" + w.file("photos/b/../../ref/sea.bmp") + "\"");
}
// Returns the whole field, name and quotes included, so that the result can be searched for and
// replaced as one piece of text.
std::string hashOfMember(const TempDir& w, const std::string& member)
{
    const std::string plan = readText(w.file("plan"));
    const size_t at = plan.find("\"hash\": \"", plan.find("\"path\": \"" + w.file(member) + "\""));
    // 9 characters for the field's name with its colon, space and opening quote, 32 for the hash
    // and 1 for the closing quote: 42 in all.
    return plan.substr(at, 9 + 32 + 1);   // "hash": "HEX"
}
void withoutHash(const TempDir& w, const std::string& member)
{
    // The member is passed on as the place to start from. The files of this group hold the same
    // bytes and so the same hash text, and a search from the top of the plan could change the
    // other one's entry.
    replaceInPlan(w, hashOfMember(w, member), "\"hash\": null", member);
}
void memberWithoutHash(const TempDir& w) { withoutHash(w, "photos/b/sea-copy.bmp"); }
void keeperWithoutHash(const TempDir& w) { withoutHash(w, "ref/sea.bmp"); }

// Runs the same search onto each name in turn. The first four must be refused with the tree
// untouched, and the last two must end up holding the text of the first plan.
TEST(Resolve, APlanReplacesNothingButAPlan)
{
    const TempDir work;
    makePlannedTree(work);
    const std::string plan = readText(work.file("plan"));
    // The target is relative and is resolved from the link's own folder, so this link leads to a
    // real plan. It is refused all the same: what counts is that it is a link, not where it leads.
    std::filesystem::create_symlink("plan", work.file("link"));
    writeFile(work.file("empty"), {});
    // A picture, the index or a folder named in the plan's place stays as it was, refused
    // before the search; a plan (edited or not) and an empty file are replaced.
    const struct {
        const char* name;
        const char* error;   // nullptr: replaced
    } cases[] = {
        {"photos/a/hill.bmp", "exists and is not a plan, which no plan replaces; nothing was done"},
        {"idx", "exists and is not a plan, which no plan replaces; nothing was done"},
        {"photos", "not a regular file, which no plan replaces; nothing was done"},
        {"link", "a symbolic link, which no plan replaces (name the file it leads to); nothing was done"},
        {"plan", nullptr},
        {"empty", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TreeSnapshot before = snapshotTree(work.path);
        SearchRun run = runSearch(work, std::string("duplicates idx --groups --reference ref --plan ") + c.name);
        if (c.error) {
            EXPECT_EQ(run.status, 2) << run.out;
            EXPECT_EQ(run.err, "cedd-search: " + std::string(c.name) + ": " + c.error + "\n");
            // The whole tree is compared, index included, so a search that got under way before
            // the refusal and changed something would be noticed.
            EXPECT_EQ(snapshotTree(work.path), before);
        } else {
            EXPECT_EQ(run.status, 0) << run.err;
            // The new plan must equal the first one to the byte, so its text depends neither on
            // the file it is written to nor on which run wrote it.
            EXPECT_EQ(readText(work.file(c.name)), plan);
        }
    }
}

// Each row gets a tree of its own, changes one thing in the sea's group and leaves the hill's
// group alone. The wanted result is therefore always one member trashed and one skipped.
TEST(Resolve, ChangesAfterThePlanSkipTheMemberWithTheReason)
{
    const Refusal refusals[] = {
        {"size", appendByte, "skip %/photos/b/sea-copy.bmp: changed since the plan (size)", "ref/sea.bmp"},
        {"time", touchLater, "skip %/photos/b/sea-copy.bmp: changed since the plan (modification time)", "ref/sea.bmp"},
        {"content", sameSizeAndTime, "skip %/photos/b/sea-copy.bmp: changed since the plan (content)", "ref/sea.bmp"},
        {"keeper gone", keeperGone, "skip %/photos/b/sea-copy.bmp: its keeper %/ref/sea.bmp is gone",
         "photos/b/sea-copy.bmp"},
        {"keeper by a hard link", memberIsKeeperLink, "skip %/photos/b/sea-copy.bmp: is the keeper under another path",
         "ref/sea.bmp"},
        {"reference member", referenceMemberActed, "skip %/ref/sea.bmp: under the reference folder %/ref",
         "photos/b/sea-copy.bmp"},
        {"every member would go", noKeeper, "skip %/photos/b/sea-copy.bmp: the group has no keeper: every member would go",
         "photos/b/sea-copy.bmp"},
        {"the keeper by two spellings", keeperByTwoSpellings,
         "skip %/photos/b/../../ref/sea.bmp: is the keeper under another path", "ref/sea.bmp"},
        {"a member without a hash", memberWithoutHash,
         "skip %/photos/b/sea-copy.bmp: without a hash in the plan (an imported entry)", "photos/b/sea-copy.bmp"},
        {"a keeper without a hash", keeperWithoutHash,
         "skip %/photos/b/sea-copy.bmp: its keeper %/ref/sea.bmp is without a hash in the plan (an imported entry)",
         "photos/b/sea-copy.bmp"},
    };
    for (const Refusal& r : refusals) {
        SCOPED_TRACE(r.name);
        const TempDir work;
        makePlannedTree(work);
        r.change(work);
        // The dry run has to come first, as the applied run trashes the other group's member and
        // so changes the tree. Both must give the same reason.
        for (const char* mode : {"", " --apply"}) {
            SearchRun run = runSearch(work, std::string("resolve plan --trash") + mode, "/dev/null", kHome);
            // Status 1 means that the run went through but skipped something; a run that refuses
            // to start gives 2.
            EXPECT_EQ(run.status, 1) << run.out << run.err;
            std::string reason = r.reason;
            for (size_t at; (at = reason.find('%')) != std::string::npos;) reason.replace(at, 1, work.path);
            EXPECT_NE(run.out.find(reason + "\n"), std::string::npos) << run.out;
            EXPECT_TRUE(std::filesystem::exists(work.file(r.spared)));
            // The other group goes through.
            EXPECT_NE(run.out.find("Resolved" + std::string(*mode ? "" : " (dry run, nothing changed)") + ": 1 trashed, 1 skipped"),
                      std::string::npos)
                << run.out;
        }
    }
}

// Builds faulty plans out of the pieces of a good one, so that each differs from it in a single
// respect. All must be refused as a whole, even where some of their groups are sound.
TEST(Resolve, PlansThatAreNoPlanAreRefusedBeforeAnythingIsDone)
{
    const TempDir work;
    makePlannedTree(work);
    const std::string plan = readText(work.file("plan"));
    const std::string header = plan.substr(0, plan.find('\n') + 1), groups = plan.substr(header.size());
    const std::string firstGroup = groups.substr(0, groups.find('\n') + 1);
    const struct {
        const char* name;
        std::string text;
        const char* error;
    } cases[] = {
        {"no header", groups, "no plan header on line 1"},
        {"a file in two groups", header + groups + firstGroup, "name one file"},
        {"another version", "{\"plan\": 2}\n" + groups, "plan version 2 is not known"},
        {"not json", header + "{\"group\": 1, \"members\": [\n", "line 2:"},
    };
    const TreeSnapshot before = snapshotTree(work.path);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        writeFile(work.file("bad"), std::vector<unsigned char>(c.text.begin(), c.text.end()));
        SearchRun run = runSearch(work, "resolve bad --trash --apply", "/dev/null", kHome);
        EXPECT_EQ(run.status, 2);
        EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
        EXPECT_EQ(pictures(snapshotTree(work.path)), pictures(before));
        // The default log takes the plan's name with .log added. It must not exist, since a plan
        // is read and checked in full before the log is begun.
        EXPECT_FALSE(std::filesystem::exists(work.file("bad.log")));
    }
}

// Hands over files that are not logs, both as the log to write and as the log to undo. Their bytes
// must survive, because appending a record to someone's picture or notes would damage it.
TEST(Resolve, AFileNamedAsTheLogThatIsNoLogIsNeverWrittenTo)
{
    const TempDir work;
    makePlannedTree(work);
    const TreeSnapshot before = pictures(snapshotTree(work.path));
    // This has no line end either, just like the cut header tried at the end. The difference is in
    // how it starts: these bytes do not begin a log header, so they cannot be what a killed run
    // left.
    writeFile(work.file("notes"), {'n', 'o', ' ', 'e', 'n', 'd'});   // no line end: no line of a log
    const struct {
        const char* log;
        const char* error;
    } cases[] = {
        {"notes", "notes: not a resolve log (nothing was written to it)"},
        {"photos/a/hill.bmp", "photos/a/hill.bmp: "},
        {"plan", "plan: "},   // the plan itself (resolve), not a log (undo)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.log);
        const std::string held = readText(work.file(c.log));
        // Both commands open the log in their own way, so each has to recognise the wrong file for
        // itself.
        for (const std::string& command : {std::string("resolve plan --trash --apply --log ") + c.log, std::string("undo ") + c.log}) {
            SCOPED_TRACE(command);
            SearchRun run = runSearch(work, command, "/dev/null", kHome);
            EXPECT_EQ(run.status, 2) << run.out;
            EXPECT_NE(run.err.find(c.error), std::string::npos) << run.err;
            // With --log plan the run meets a file it has already locked as its plan, and a second
            // open of it would find that lock. The message must not put this down to another run.
            EXPECT_EQ(run.err.find("another"), std::string::npos) << run.err;
            EXPECT_EQ(readText(work.file(c.log)), held);
            EXPECT_EQ(pictures(snapshotTree(work.path)), before);
        }
    }
    // What a kill left of a header cut short is the log's own: the run begins it afresh.
    writeFile(work.file("cut.log"), {'{', '"', 'l', 'o'});
    SearchRun run = runSearch(work, "resolve plan --trash --apply --log cut.log", "/dev/null", kHome);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    // The header has to stand at the first byte. Appending a fresh one behind the four leftover
    // bytes would make a first line that no later run could read.
    EXPECT_EQ(readText(work.file("cut.log")).rfind("{\"log\": 1, ", 0), 0u);
    EXPECT_EQ(runSearch(work, "undo cut.log", "/dev/null", kHome).status, 0);
    EXPECT_EQ(pictures(snapshotTree(work.path)), before);
}

// One member's folder cannot be written to while the other's can. The first must be skipped with
// the system's own reason, and the second must go through in the same run.
TEST(Resolve, AReadOnlyDirectorySkipsItsMembersAndTheRestGoThrough)
{
    // Each action's own way to fail there: the rename out of it, the link's temporary in it.
    const struct {
        const char* option;
        const char* reason;
    } cases[] = {{"--trash", "cannot trash: Permission denied"},
                 {"--move-to moved", "cannot move: Permission denied"},
                 {"--hardlink", "cannot hardlink: Permission denied"},
                 {"--symlink", "cannot symlink: Permission denied"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.option);
        const TempDir work;
        makePlannedTree(work);
        const TreeSnapshot before = pictures(snapshotTree(work.path));
        // Read and search stay allowed, so the member can still be checked against the plan; only
        // adding, renaming or removing names in the folder fails. The run is made as nobody
        // because these bits do not hold root back.
        chmod(work.file("photos/b").c_str(), 0555);
        SearchRun run = runSearchAsNobody(work, std::string("resolve plan --apply ") + c.option);
        // Given back before any check, so that the undo below can work in the folder and the
        // temporary tree can be removed even if an assertion fails.
        chmod(work.file("photos/b").c_str(), 0755);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.out.find("skip " + work.file("photos/b/sea-copy.bmp") + ": " + c.reason + "\n"), std::string::npos)
            << run.out;
        // A link that could not be made leaves nothing of the member in the trash.
        EXPECT_FALSE(std::filesystem::exists(work.file("home/.local/share/Trash/files/sea-copy.bmp")));
        // Compared inside EXPECT_TRUE, so that a failure prints this short text and not the bytes
        // of two pictures.
        EXPECT_TRUE(pictures(snapshotTree(work.path)).at("photos/b/sea-copy.bmp") == before.at("photos/b/sea-copy.bmp")) << "the pictures differ";
        EXPECT_NE(run.out.find(std::string("Resolved: 1 ")), std::string::npos) << run.out;
        // The log of a run that skipped a member must still be one that undo can carry out in
        // full. The skipped member is not something left to restore.
        EXPECT_EQ(runSearchAsNobody(work, "undo plan.log").status, 0);
        EXPECT_TRUE(pictures(snapshotTree(work.path)) == before) << "the pictures differ";
    }
}

}  // namespace

namespace {

// Trash folders outside the home carry the user's number in their name, as .Trash-UID or
// .Trash/UID, so the expected paths are built from it.
const std::string kUid = std::to_string(geteuid());

// The pictures below a directory of another file system, as snapshotTree gives them.
TreeSnapshot picturesAt(const std::string& at) { return pictures(snapshotTree(at)); }


// Trashing into the home from another file system would need a copy, so the member has to go to a
// trash at the top of its own. The rows vary what lies at .Trash there: only a real directory with
// the sticky bit is used, and everything else falls back to .Trash-UID.
TEST(Resolve, OnAnotherFileSystemTheTrashIsThatFileSystemsOwn)
{
    const TempDir outer;
    const ScratchVolume volume(outer.file("vol"), "16m", true);
    if (volume.path.empty()) GTEST_SKIP() << volume.skipped;
    const std::string& top = volume.top;
    // What the top directory holds, and the trash a member then goes to.
    const struct {
        const char* name;
        void (*prepare)(const std::string& top);
        std::string trash;
    } cases[] = {
        {"no .Trash", [](const std::string&) {}, ".Trash-" + kUid},
        {"a sticky .Trash", [](const std::string& t) { mkdir((t + "/.Trash").c_str(), 0777), chmod((t + "/.Trash").c_str(), 01777); },
         ".Trash/" + kUid},
        {"a .Trash without the sticky bit", [](const std::string& t) { mkdir((t + "/.Trash").c_str(), 0777); }, ".Trash-" + kUid},
        {"a .Trash that is a link to a sticky directory",
         [](const std::string& t) {
             // The mode given to mkdir is reduced by the umask, so chmod sets the full rights and
             // the sticky bit afterwards. The link's target is thus acceptable in itself, and only
             // the link can be the cause of the fallback.
             mkdir((t + "/elsewhere").c_str(), 0777), chmod((t + "/elsewhere").c_str(), 01777);
             symlink("elsewhere", (t + "/.Trash").c_str());
         },
         ".Trash-" + kUid},
    };
    int number = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A volume of another's (an already mounted tmpfs) is only given a trash of this user's.
        if (!volume.own && number > 0) break;
        // Noted before the run, since afterwards the folder exists either way. It decides at the
        // end whether the trash is this test's to remove from a volume it does not own.
        const bool madeTrash = !std::filesystem::exists(top + "/.Trash-" + kUid);
        for (const char* name : {".Trash", "elsewhere"}) std::filesystem::remove_all(top + "/" + name);
        c.prepare(top);
        const TempDir work;
        // Each case gets its own folder on the shared volume, case0, case1 and so on, so files
        // left by one cannot enter the next one's index.
        const std::string at = volume.path + "/case" + std::to_string(number++);
        std::filesystem::create_directory(at);
        makePlannedTree(work, at);
        const TreeSnapshot before = picturesAt(at);

        SearchRun run = runSearch(work, "resolve plan --trash --apply", "/dev/null", kHome);
        EXPECT_EQ(run.status, 0) << run.out << run.err;
        EXPECT_FALSE(std::filesystem::exists(at + "/photos/b/sea-copy.bmp"));
        const std::string trash = top + "/" + c.trash;
        // The snapshot's value has four characters in front of the file's bytes; they are dropped
        // so that the trashed file can be compared byte for byte.
        EXPECT_EQ(readText(trash + "/files/sea-copy.bmp"), before.at("photos/b/sea-copy.bmp").substr(4));
        // The trash of a top directory names its files from there.
        const std::string info = readText(trash + "/info/sea-copy.bmp.trashinfo");
        // Cuts off the top directory and the slash after it: with /v as top and /v/case0 as the
        // case's folder, the record must name case0/photos/b/sea-copy.bmp. A relative path stays
        // right when the volume is mounted elsewhere.
        EXPECT_EQ(info.rfind("[Trash Info]\nPath=" + at.substr(top.size() + 1) + "/photos/b/sea-copy.bmp\nDeletionDate=", 0), 0u)
            << info;
        EXPECT_FALSE(std::filesystem::exists(work.file("home/.local/share/Trash/files/sea-copy.bmp")));

        // Besides testing the way back, this frees the name sea-copy.bmp in the trash. Several
        // cases share .Trash-UID, and each expects to find its file there under the plain name.
        SearchRun undo = runSearch(work, "undo plan.log", "/dev/null", kHome);
        EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
        EXPECT_TRUE(picturesAt(at) == before) << "the pictures differ";
        if (!volume.own && madeTrash) std::filesystem::remove_all(top + "/.Trash-" + kUid);
    }
}

// A rename cannot cross file systems, so the move has to copy, and the copy must be as good as the
// original in bytes, mode and time. The checks cover both directions and the temporary names used
// on the way.
TEST(Resolve, AMoveAcrossFileSystemsIsACheckedCopyBeforeTheOriginalGoes)
{
    const TempDir work;
    const ScratchVolume volume(work.file("vol"), "16m", true);
    if (volume.path.empty()) GTEST_SKIP() << volume.skipped;
    makePlannedTree(work);
    const TreeSnapshot before = pictures(snapshotTree(work.path));
    struct stat original;
    ASSERT_EQ(stat(work.file("photos/b/sea-copy.bmp").c_str(), &original), 0);
    const std::string moved = volume.path + "/moved";

    SearchRun dry = runSearch(work, "resolve plan --move-to '" + moved + "'");
    EXPECT_EQ(dry.status, 0) << dry.out << dry.err;
    // The member's absolute path is appended to DIR as it stands: /t/photos/b/x.bmp moved to /m
    // ends up at /m/t/photos/b/x.bmp. Members with the same name in different folders therefore
    // cannot collide.
    EXPECT_NE(dry.out.find("move " + work.file("photos/b/sea-copy.bmp") + " -> " + moved + work.path +
                           "/photos/b/sea-copy.bmp\n"),
              std::string::npos)
        << dry.out;
    EXPECT_FALSE(std::filesystem::exists(moved));

    SearchRun run = runSearch(work, "resolve plan --apply --move-to '" + moved + "'");
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("Resolved: 2 moved, 0 skipped\n"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("2 entries removed"), std::string::npos) << run.out;
    // The copies hold the bytes, mode and time of the originals, which are gone; nothing else is left.
    const TreeSnapshot there = pictures(snapshotTree(moved + work.path));
    // Both snapshots name files from their own starting folder, so the same key fits the tree and
    // its image below DIR.
    EXPECT_EQ(there.at("photos/b/sea-copy.bmp"), before.at("photos/b/sea-copy.bmp"));
    EXPECT_EQ(there.at("photos/c/hill-copy.bmp"), before.at("photos/c/hill-copy.bmp"));
    struct stat copy;
    ASSERT_EQ(stat((moved + work.path + "/photos/b/sea-copy.bmp").c_str(), &copy), 0);
    EXPECT_EQ(copy.st_mtim.tv_sec, original.st_mtim.tv_sec);
    // The nanoseconds are compared as well, as a copy that carried over whole seconds only would
    // no longer match the time recorded for the file.
    EXPECT_EQ(copy.st_mtim.tv_nsec, original.st_mtim.tv_nsec);
    EXPECT_FALSE(std::filesystem::exists(work.file("photos/b/sea-copy.bmp")));
    // Copies are first written under a name containing .cedd-copy- and renamed when complete. None
    // may be left anywhere on the volume after a run that succeeded.
    for (const auto& e : std::filesystem::recursive_directory_iterator(volume.path))
        EXPECT_EQ(e.path().filename().string().find(".cedd-copy-"), std::string::npos) << e.path();

    SearchRun undo = runSearch(work, "undo plan.log");
    EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
    EXPECT_NE(undo.out.find("Undone: 2 restored, 0 not"), std::string::npos) << undo.out;
    EXPECT_TRUE(pictures(snapshotTree(work.path)) == before) << "the pictures differ";
    ASSERT_EQ(stat(work.file("photos/b/sea-copy.bmp").c_str(), &copy), 0);
    EXPECT_EQ(copy.st_mtim.tv_nsec, original.st_mtim.tv_nsec);
    EXPECT_FALSE(std::filesystem::exists(moved + work.path + "/photos/b/sea-copy.bmp"));
}

// A full file system where the run or undo writes: each member it cannot act on is skipped
// with the reason, nothing is lost, and once there is room the same log goes on to the end.
TEST(Resolve, AFullDiskSkipsWhatItCannotHoldAndTheLogGoesOnOnceThereIsRoom)
{
    // The volume is shared by all cases and is small, so filling it is quick. Each case rebuilds
    // its tree, fills the volume, runs, makes room, runs again and undoes, in that order.
    const TempDir work;
    const ScratchVolume volume(work.file("vol"), "4m", false);
    if (volume.path.empty()) GTEST_SKIP() << volume.skipped;
    const std::string at = volume.path + "/tree";
    std::filesystem::create_directory(at);
    const struct {
        const char* name;
        // With the pictures on the volume, the trash and the links have to be made there too, so
        // these actions meet the full disk. In the move's case the pictures stay outside and only
        // the copies do.
        bool onVolume;     // the pictures on the full volume (else it is the move's DIR)
        std::string options;
        // In bytes. The 120000 of the first case hold one copy but not both, which is why that
        // case expects 1 moved and 1 skipped. With 0 nothing can be done at all.
        off_t room;        // left on it: the disk fills in the middle of the run
        // Null together with reason where the log itself is on the full disk: no member is skipped
        // there, since the run stops altogether.
        const char* skipped;
        const char* reason;
    } cases[] = {
        {"move into it", false, "--move-to '" + volume.path + "/moved'", 120000, "photos/b/sea-copy.bmp",
         ": cannot copy to "},
        {"trash on it", true, "--trash", 0, "photos/b/sea-copy.bmp", ": cannot write in the trash: No space left on device\n"},
        {"hard links on it", true, "--hardlink", 0, "photos/b/sea-copy.bmp",
         ": cannot write in the trash: No space left on device\n"},
        {"symbolic links on it", true, "--symlink", 0, "photos/b/sea-copy.bmp",
         ": cannot write in the trash: No space left on device\n"},
        {"the log on it", false, "--trash --log '" + volume.path + "/plan.log'", 0, nullptr, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir tree;
        std::filesystem::remove_all(at);
        std::filesystem::create_directory(at);
        makePlannedTree(tree, c.onVolume ? at : "");
        const std::string pictureTop = c.onVolume ? at : tree.path;
        const TreeSnapshot before = picturesAt(pictureTop);
        // Filled only after the tree and its plan exist, because these need room as well. The
        // filler's path is kept so that the space can be given back for the second run.
        const std::string filler = fillVolume(volume.path, c.room);

        SearchRun full = runSearch(tree, "resolve plan --apply " + c.options, "/dev/null", kHome);
        const TreeSnapshot during = picturesAt(pictureTop);
        if (c.skipped) EXPECT_TRUE(during.count(c.skipped) && during.at(c.skipped) == before.at(c.skipped));
        // Without any room not a single action can be finished, so the whole set of pictures must
        // be as before, and not just the member that is named.
        if (!c.room) EXPECT_TRUE(during == before) << "the full disk changed the pictures";
        // An action that cannot be logged could not be undone, so a log without room ends the run
        // with status 2 before it acts. In the other cases the log is on another disk, and each
        // member is judged on its own.
        if (!c.reason) {
            EXPECT_EQ(full.status, 2) << full.out << full.err;
            EXPECT_NE(full.err.find("No space left on device; nothing more was done"), std::string::npos) << full.err;
        } else {
            EXPECT_EQ(full.status, 1) << full.out << full.err;
            EXPECT_NE(full.out.find("skip " + pictureTop + "/" + c.skipped + c.reason), std::string::npos) << full.out;
            EXPECT_NE(full.out.find(c.room ? "Resolved: 1 moved, 1 skipped" : "Resolved: 0 "), std::string::npos) << full.out;
            // A copy cut short by the full disk is not left behind.
            for (const auto& e : std::filesystem::recursive_directory_iterator(volume.path))
                EXPECT_EQ(e.path().filename().string().find(".cedd-copy-"), std::string::npos) << e.path();
            // The move's expected reason stops at "cannot copy to ", because a path follows it.
            // This makes sure that the cause given in the end really is the full disk.
            EXPECT_NE(full.out.find("No space left on device"), std::string::npos) << full.out;
        }
        std::filesystem::remove(filler);

        // The same command with the same log. In the first case one member was moved by the
        // earlier run, yet the summary must say 2, so actions already in the log are counted too.
        SearchRun room = runSearch(tree, "resolve plan --apply " + c.options, "/dev/null", kHome);
        EXPECT_EQ(room.status, 0) << room.out << room.err;
        EXPECT_NE(room.out.find("Resolved: 2 "), std::string::npos) << room.out;
        const std::string log = c.reason ? "plan.log" : "'" + volume.path + "/plan.log'";
        SearchRun undo = runSearch(tree, "undo " + log, "/dev/null", kHome);
        EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
        EXPECT_TRUE(picturesAt(pictureTop) == before) << "undo did not give the pictures back";
        // The log lies beside the tree folder and not in it, so clearing that folder would not
        // take it away. In the cases that logged elsewhere there is nothing here, and remove
        // merely returns false.
        std::filesystem::remove(volume.path + "/plan.log");
    }
}

// Undo across file systems onto a full one: nothing is restored, nothing lost, and the same
// undo finishes once there is room.
TEST(Resolve, UndoOntoAFullDiskRestoresNothingAndFinishesOnceThereIsRoom)
{
    const TempDir work;
    const ScratchVolume volume(work.file("vol"), "4m", false);
    if (volume.path.empty()) GTEST_SKIP() << volume.skipped;
    // The pictures are placed on the volume while the log and the folder they move to are on the
    // tree's own disk. The full disk is then met only on the way back.
    makePlannedTree(work, volume.path);
    const TreeSnapshot before = picturesAt(volume.path);
    ASSERT_EQ(runSearch(work, "resolve plan --apply --move-to moved").status, 0);
    // Filled after the move, which has just freed the members' space on the volume; otherwise the
    // restored files would fit in there again.
    const std::string filler = fillVolume(volume.path);
    SearchRun full = runSearch(work, "undo plan.log");
    EXPECT_EQ(full.status, 1) << full.out << full.err;
    EXPECT_NE(full.out.find("not restored " + volume.path + "/photos/b/sea-copy.bmp: cannot copy to " + volume.path +
                            "/photos/b: No space left on device\n"),
              std::string::npos)
        << full.out;
    EXPECT_NE(full.out.find("Undone: 0 restored, 2 not\n"), std::string::npos) << full.out;
    // The moved file may go only once its restored copy is complete, so after the failure it must
    // still be where resolve put it.
    EXPECT_TRUE(std::filesystem::exists(work.file("moved" + volume.path + "/photos/b/sea-copy.bmp")));
    std::filesystem::remove(filler);
    SearchRun room = runSearch(work, "undo plan.log");
    EXPECT_EQ(room.status, 0) << room.out << room.err;
    EXPECT_NE(room.out.find("Undone: 2 restored, 0 not\n"), std::string::npos) << room.out;
    EXPECT_TRUE(picturesAt(volume.path) == before) << "the pictures differ";
}

}  // namespace

namespace {

// Adds two doubtful members to the sea's group: a near copy with other bytes, and an exact copy on
// another file system. A link would lose the bytes of the first, and a hard link to the second is
// impossible.
TEST(Resolve, OnlyTheKeepersBytesAreLinkedAndHardLinksStayOnOneFileSystem)
{
    const TempDir work;
    const ScratchVolume volume(work.file("vol"), "16m", true);
    // Made without a plan, because more files are added first and the index and plan have to
    // include them.
    makeResolveTree(work);
    // The sea with one pixel changed: the same picture, other bytes.
    writeFile(work.file("photos/b/sea-near.bmp"), makeBmp(160, 160, [](unsigned x, unsigned y) {
                  Bgr p = tinted(x, y, 3);
                  // Flips the lowest bit of one colour value in one pixel, 200 becoming 201 for
                  // example. The file's bytes are sure to differ, while the picture still looks
                  // the same and falls into the same group.
                  if (x == 80 && y == 80) p.r ^= 1;
                  return p;
              }));
    // Without a volume the test goes on with the two roots it has, so the check of the near copy
    // still runs.
    std::string roots = "photos ref";
    if (!volume.path.empty()) {
        const std::string sea = readText(work.file("ref/sea.bmp"));
        writeFile(volume.path + "/sea-there.bmp", std::vector<unsigned char>(sea.begin(), sea.end()));
        roots += " '" + volume.path + "'";
    }
    ASSERT_EQ(runSearch(work, "index idx " + roots).status, 0);
    ASSERT_EQ(runSearch(work, "duplicates idx --groups --reference ref --plan plan").status, 0);
    // Both are dry runs, so the second option meets the same tree and the same plan as the first.
    for (const char* option : {"--hardlink", "--symlink"}) {
        SCOPED_TRACE(option);
        SearchRun run = runSearch(work, std::string("resolve plan ") + option, "/dev/null", kHome);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.out.find("skip " + work.file("photos/b/sea-near.bmp") + ": not the same bytes as the keeper\n"),
                  std::string::npos)
            << run.out;
        // Adding 2 steps over the dashes, which turns --hardlink into the word hardlink that
        // starts the output line.
        EXPECT_NE(run.out.find(std::string(option + 2) + " " + work.file("photos/b/sea-copy.bmp") + " -> " +
                               work.file("ref/sea.bmp") + "\n"),
                  std::string::npos)
            << run.out;
        if (volume.path.empty()) continue;
        const std::string there = volume.path + "/sea-there.bmp";
        // One file, two answers: a hard link is a second name within one file system and must be
        // refused here, while a symbolic link only stores a path and may cross.
        EXPECT_NE(run.out.find(std::string(option) == "--hardlink"
                                   ? "skip " + there + ": on another file system than the keeper\n"
                                   : "symlink " + there + " -> " + work.file("ref/sea.bmp") + "\n"),
                  std::string::npos)
            << run.out;
    }
    // Reported at the end and not at the start, so that the checks which need no second file
    // system have been made by then.
    if (volume.path.empty()) GTEST_SKIP() << "hard links across file systems not tried: " << volume.skipped;
}

// Someone else's file already stands at the exact path the member would move to. The member has to
// stay where it is, as neither of the two files may be given up.
TEST(Resolve, AMoveNeverReplacesAFileAtItsDestination)
{
    const TempDir work;
    makePlannedTree(work);
    const std::string taken = work.file("moved" + work.path + "/photos/b/sea-copy.bmp");
    std::filesystem::create_directories(std::filesystem::path(taken).parent_path());
    writeFile(taken, {'m', 'i', 'n', 'e'});
    // The dry run must see the obstacle as well, or it would promise a move that the applied run
    // then refuses.
    for (const char* mode : {"", " --apply"}) {
        SearchRun run = runSearch(work, std::string("resolve plan --move-to moved") + mode);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.out.find("skip " + work.file("photos/b/sea-copy.bmp") + ": " + taken + " exists\n"), std::string::npos)
            << run.out;
    }
    EXPECT_EQ(readText(taken), "mine");
    EXPECT_TRUE(std::filesystem::exists(work.file("photos/b/sea-copy.bmp")));
}

// Putting a plain file at .Trash-UID leaves the volume without a usable trash. The member must
// then be skipped and not be copied over to the home trash.
TEST(Resolve, AMemberIsSkippedWhereNoTrashCanBeMadeOnItsFileSystem)
{
    const TempDir work;
    const ScratchVolume volume(work.file("vol"), "16m", false);
    if (volume.path.empty()) GTEST_SKIP() << volume.skipped;
    makePlannedTree(work, volume.path);
    // A file where the trash's directory would be: nothing is copied to another trash instead.
    writeFile(volume.path + "/.Trash-" + kUid, {'x'});
    SearchRun run = runSearch(work, "resolve plan --trash --apply", "/dev/null", kHome);
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_NE(run.out.find("skip " + volume.path + "/photos/b/sea-copy.bmp: no trash can be made on its file system (" +
                           volume.path + "/.Trash-" + kUid + " is not a directory of this user)\n"),
              std::string::npos)
        << run.out;
    EXPECT_TRUE(std::filesystem::exists(volume.path + "/photos/b/sea-copy.bmp"));
    // All of this plan's members are on the volume, so a files folder in the home trash could only
    // come from falling back to it.
    EXPECT_FALSE(std::filesystem::exists(work.file("home/.local/share/Trash/files")));
}

}  // namespace

namespace {

// The dry run's lines with its summary said as the applied run says it.
std::string asApplied(std::string out)
{
    const std::string dry = "Resolved (dry run, nothing changed):";
    // A run refused before it acts prints no summary; its output is then returned unchanged and
    // can be compared all the same.
    if (const size_t at = out.find(dry); at != std::string::npos) out.replace(at, dry.size(), "Resolved:");
    return out;
}

// Every row is run dry and applied on one tree, and both outputs are compared in full as well as
// with the expected message. A check that only the applied run made would show up as a difference.
TEST(Resolve, TheDryRunSaysWhatTheAppliedRunThenDoesOfEachDestination)
{
    // Each destination or trash that cannot take the members, and the user's own link to a
    // folder: the dry run checks what the applied run will need, so both say the same.
    const struct {
        const char* name;
        const char* option;
        std::function<void(const TempDir&)> setUp;
        // 1 where members are skipped one by one, 2 where the destination as a whole is unusable
        // and the run stops, 0 where the destination is accepted.
        int status;
        std::string said;   // in the applied run's output or error, with @ for the tree
    } cases[] = {
        {"a home trash that cannot be made", "--trash",
         [](const TempDir& w) {
             std::filesystem::create_directories(w.file("home/.local/share"));
             // The folder that would hold Trash exists but cannot be written to, so the error has
             // to name this folder and not the trash that was never made.
             chmod(w.file("home/.local/share").c_str(), 0555);
         },
         1, "skip @/photos/b/sea-copy.bmp: the home trash: @/home/.local/share: Permission denied\n"},
        {"a --move-to below a read-only folder", "--move-to ro/dest",
         [](const TempDir& w) {
             std::filesystem::create_directory(w.file("ro"));
             chmod(w.file("ro").c_str(), 0555);
         },
         2, "cedd-search resolve: --move-to @/ro/dest: @/ro: Permission denied; nothing more was done\n"},
        {"a --move-to that is a file", "--move-to afile", [](const TempDir& w) { writeFile(w.file("afile"), {'x'}); }, 2,
         "cedd-search resolve: --move-to @/afile: @/afile is not a directory; nothing more was done\n"},
        {"a --move-to below a file", "--move-to afile/dest", [](const TempDir& w) { writeFile(w.file("afile"), {'x'}); }, 2,
         "cedd-search resolve: --move-to @/afile/dest: @/afile is not a directory; nothing more was done\n"},
        {"a file in the way below --move-to", "--move-to dest",
         [](const TempDir& w) {
             // The destination repeats the tree's path below dest. Everything down to photos is a
             // real folder, and only b, the last step the member needs, is a file.
             std::filesystem::create_directories(w.file("dest") + w.path + "/photos");
             writeFile(w.file("dest") + w.path + "/photos/b", {'x'});
         },
         1, "skip @/photos/b/sea-copy.bmp: cannot move to @/dest@/photos/b: @/dest@/photos/b is not a directory\n"},
        {"the member's read-only folder", "--trash", [](const TempDir& w) { chmod(w.file("photos/b").c_str(), 0555); }, 1,
         "skip @/photos/b/sea-copy.bmp: cannot trash: Permission denied\n"},
        {"the user's own link to a folder", "--move-to mydest",
         [](const TempDir& w) {
             std::filesystem::create_directory(w.file("real"));
             // Such a link is followed, and the output names the folder it leads to: the expected
             // line says real, not mydest.
             symlink(w.file("real").c_str(), w.file("mydest").c_str());
         },
         0, "move @/photos/b/sea-copy.bmp -> @/real@/photos/b/sea-copy.bmp\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir work;
        makePlannedTree(work);
        c.setUp(work);
        std::string said = c.said;
        for (size_t at; (at = said.find('@')) != std::string::npos;) said.replace(at, 1, work.path);
        // The dry run has to go first, while the members are still in place. Both run as nobody so
        // that the permissions set by the rows take effect.
        const SearchRun dry = runSearchAsNobody(work, std::string("resolve plan ") + c.option);
        const SearchRun applied = runSearchAsNobody(work, std::string("resolve plan --apply ") + c.option);
        EXPECT_EQ(applied.status, c.status) << applied.out << applied.err;
        EXPECT_NE((applied.out + applied.err).find(said), std::string::npos) << applied.out << applied.err;
        EXPECT_EQ(dry.status, applied.status);
        // Only an applied run updates the index, so its output is compared up to the line starting
        // with "Index ". If there is no such line, find gives npos and substr keeps the whole
        // text.
        EXPECT_EQ(asApplied(dry.out), applied.out.substr(0, applied.out.find("Index ")));
        EXPECT_EQ(dry.err, applied.err);
        // Lets the temporary tree be removed again. A row has only some of these folders, and for
        // the others chmod fails without any effect.
        for (const char* dir : {"home/.local/share", "ro", "photos/b"}) chmod(work.file(dir).c_str(), 0755);
    }
}

// The index was built from photos and ref, so files moved below photos would be picked up again by
// the next index run. This is allowed and only warned of: the status stays 0.
TEST(Resolve, AMoveBelowAWalkedRootIsWarnedOf)
{
    const TempDir work;
    makePlannedTree(work);
    const SearchRun run = runSearch(work, "resolve plan --move-to photos/moved", "/dev/null", kHome);
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    EXPECT_EQ(run.err, "cedd-search resolve: --move-to " + work.path + "/photos/moved is below " + work.path +
                           "/photos, a walked root of the plan's index: the next index run adds the moved files back\n");
    // The counterpart: a destination outside the walked roots must produce no warning at all.
    EXPECT_EQ(runSearch(work, "resolve plan --move-to elsewhere", "/dev/null", kHome).err, "");
}

}  // namespace

namespace {

// Trashing one name of a file that has others would free nothing, and trashing a link would not
// touch the file behind it. These members, and those that cannot be read, are left alone while the
// other group goes on.
TEST(Resolve, AMemberOfSeveralNamesOrReachedByALinkIsLeftWithTheReason)
{
    // Set up after the tree is indexed (else before, with a new index and plan), then run as
    // nobody so that a folder's permissions bind: every name stays, the reason says why.
    const struct {
        const char* name;
        // The first two setups change what the index has to record about the files, so they come
        // before it. The last two take away read permission, and indexing has to be over by then.
        bool beforeIndex;
        std::function<void(const TempDir&)> setUp;
        std::string reason;   // of the skip of photos/b/sea-copy.bmp, @ for the tree
    } cases[] = {
        {"a hard-linked twin", true,
         [](const TempDir& w) { link(w.file("photos/b/sea-copy.bmp").c_str(), w.file("photos/b/twin.bmp").c_str()); },
         "has other names: @/photos/b/twin.bmp (a file of several names is left as it is)"},
        {"a link as its path", true,
         [](const TempDir& w) {
             std::filesystem::create_directory(w.file("z"));
             // The real file goes to z, which is outside the indexed roots, and a link takes its
             // old path. The index therefore knows it only through the link.
             std::filesystem::rename(w.file("photos/b/sea-copy.bmp"), w.file("z/real.bmp"));
             symlink(w.file("z/real.bmp").c_str(), w.file("photos/b/sea-copy.bmp").c_str());
         },
         "a symbolic link to @/z/real.bmp, not the file itself"},
        {"an unreadable folder", false, [](const TempDir& w) { chmod(w.file("photos/b").c_str(), 0); },
         "unreadable: Permission denied"},
        {"an unreadable keeper", false, [](const TempDir& w) { chmod(w.file("ref/sea.bmp").c_str(), 0); },
         "its keeper @/ref/sea.bmp is unreadable: Permission denied"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const TempDir work;
        if (c.beforeIndex) {
            makeResolveTree(work);
            c.setUp(work);
            runSearch(work, "index idx photos ref");
            ASSERT_EQ(runSearch(work, "duplicates idx --groups --reference ref --plan plan").status, 0);
        } else {
            makePlannedTree(work);
        }
        const TreeSnapshot before = pictures(snapshotTree(work.path));
        // The snapshot above is taken first because the permission changes of these rows are
        // reversed again before the second snapshot.
        if (!c.beforeIndex) c.setUp(work);
        std::string reason = c.reason;
        for (size_t at; (at = reason.find('@')) != std::string::npos;) reason.replace(at, 1, work.path);
        const SearchRun run = runSearchAsNobody(work, "resolve plan --trash --apply");
        // Rights are restored before the tree is read again; otherwise the second snapshot would
        // differ from the first merely because of the setup.
        chmod(work.file("photos/b").c_str(), 0755);
        chmod(work.file("ref/sea.bmp").c_str(), 0644);
        EXPECT_EQ(run.status, 1) << run.out << run.err;
        EXPECT_NE(run.out.find("skip " + work.file("photos/b/sea-copy.bmp") + ": " + reason + "\n"), std::string::npos)
            << run.out;
        // The other group's member went as usual.
        TreeSnapshot after = pictures(snapshotTree(work.path));
        EXPECT_EQ(after.count("photos/c/hill-copy.bmp"), 0u);
        // The one change that is expected is put back by hand, and then the two snapshots must be
        // equal. This shows that nothing else was touched, without listing every file.
        after["photos/c/hill-copy.bmp"] = before.at("photos/c/hill-copy.bmp");
        EXPECT_EQ(after, before);
    }
}

}  // namespace

namespace {

// Runs resolve properly, then imitates by hand what an undo had done for one member when it was
// killed. The next undo must recognise that file as restored, record it and go on with the other
// one.
TEST(Resolve, AnUndoKilledAfterAFileWasBackIsSettledAsRestored)
{
    // What a killed undo leaves once a file is back at its path and gone from where resolve
    // put it, before the log marks it undone: in the trash (a rename), across file systems (the
    // checked copy logged as restoring and renamed into place).
    for (const bool across : {false, true}) {
        SCOPED_TRACE(across ? "across file systems" : "the trash");
        const TempDir work;
        const ScratchVolume volume(work.file("vol"), "16m", true);
        if (across && volume.path.empty()) GTEST_SKIP() << volume.skipped;
        makePlannedTree(work);
        const TreeSnapshot before = pictures(snapshotTree(work.path));
        const std::string option = across ? "--move-to '" + volume.path + "/moved'" : std::string("--trash");
        ASSERT_EQ(runSearch(work, "resolve plan --apply " + option, "/dev/null", kHome).status, 0);
        const std::string member = work.file("photos/b/sea-copy.bmp");
        const std::string held = across ? volume.path + "/moved" + member
                                        : work.file("home/.local/share/Trash/files/sea-copy.bmp");
        const std::string log = readText(work.file("plan.log"));
        const size_t begun = log.find("\"path\": \"" + member + "\"");
        ASSERT_NE(begun, std::string::npos) << log;
        // From the member's path it searches back to the start of its record and reads the digit
        // after the 10 characters that open it. One digit is enough, as this plan has only two
        // actions.
        const std::string number = log.substr(log.rfind("{\"begin\": ", begun) + 10, 1);
        if (across) {
            // A copy gets an inode of its own, so unlike a renamed file it cannot be recognised by
            // the original's.
            std::filesystem::copy_file(held, member);
            struct stat st;
            ASSERT_EQ(stat(member.c_str(), &st), 0);
            // The record ties the file now at the member's path to this undo by its device and
            // inode. Without it, a file there could just as well be a new one of the user's.
            std::ofstream(work.file("plan.log"), std::ios::app) << "{\"restoring\": " << number << ", \"device\": " << st.st_dev
                                                                 << ", \"inode\": " << st.st_ino << "}\n";
            // Removed last, as undo does it: the record is in the log and the copy in place before
            // the only other copy goes.
            ASSERT_EQ(std::filesystem::remove(held), true);
        } else {
            // Within one file system a rename is the whole step. The file is never in two places,
            // so the log has no restoring record to imitate.
            std::filesystem::rename(held, member);
        }
        const SearchRun undo = runSearch(work, "undo plan.log", "/dev/null", kHome);
        EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
        EXPECT_NE(undo.out.find("restored " + member + "\n"), std::string::npos) << undo.out;
        // Two, although this run brought back only one file itself: the one that was already in
        // place counts as restored and not as a failure.
        EXPECT_NE(undo.out.find("Undone: 2 restored, 0 not\n"), std::string::npos) << undo.out;
        EXPECT_EQ(pictures(snapshotTree(work.path)), before);
        // Marked undone: resolve would act on it again, not call it done before.
        const SearchRun dry = runSearch(work, "resolve plan " + option, "/dev/null", kHome);
        EXPECT_EQ(dry.out.find("(done before)"), std::string::npos) << dry.out;
        // The rename by hand left the trash's record behind, so undo has to clear it even though
        // the file itself was no longer there.
        EXPECT_FALSE(std::filesystem::exists(work.file("home/.local/share/Trash/info/sea-copy.bmp.trashinfo")));
    }
}

}  // namespace

namespace {

// Two separate checks of the wording, each on its own tree: how unusual characters in a path are
// printed, and what is said when the log's name is a link that leads nowhere.
TEST(Resolve, PathsAndLogLinksAreSaidPlainly)
{
    // A path with a backslash and a tab is escaped as duplicates escapes it.
    {
        const TempDir work;
        makeResolveTree(work);
        // On disk the name holds one backslash and one real tab; the doubled backslash is only how
        // C++ writes it.
        std::filesystem::rename(work.file("photos/b/sea-copy.bmp"), work.file("photos/b/sea\\co\tpy.bmp"));
        runSearch(work, "index idx photos ref");
        ASSERT_EQ(runSearch(work, "duplicates idx --groups --reference ref --plan plan").status, 0);
        // The printed form: two backslashes for the one in the name, and a backslash followed by
        // the letter t for the tab. It keeps each path on one line and allows the name to be
        // recovered.
        const std::string shown = work.path + "/photos/b/sea\\\\co\\tpy.bmp";
        EXPECT_NE(runSearch(work, "duplicates idx --groups --reference ref").out.find(shown), std::string::npos);
        const SearchRun dry = runSearch(work, "resolve plan --trash", "/dev/null", kHome);
        EXPECT_NE(dry.out.find("trash " + shown + "\n"), std::string::npos) << dry.out;
    }
    // A log named by a dangling link: said as such, nothing is made through it.
    {
        const TempDir work;
        makePlannedTree(work);
        symlink(work.file("nowhere").c_str(), work.file("dangling").c_str());
        const SearchRun run = runSearch(work, "resolve plan --trash --apply --log " + work.file("dangling"), "/dev/null", kHome);
        EXPECT_EQ(run.status, 2);
        EXPECT_EQ(run.err, "cedd-search resolve: " + work.file("dangling") +
                               ": a symbolic link, which no log is written through (name the file it leads to); nothing "
                               "more was done\n");
        const SearchRun undo = runSearch(work, "undo dangling", "/dev/null", kHome);
        EXPECT_EQ(undo.status, 2);
        EXPECT_EQ(undo.err, "cedd-search undo: dangling: a symbolic link to " + work.file("nowhere") +
                                ", which names nothing; nothing more was done\n");
        // Opening a dangling link for writing would create its target. The file must not exist
        // after the refused resolve, nor after the undo.
        EXPECT_FALSE(std::filesystem::exists(work.file("nowhere")));
    }
}

// Undo may remove a folder only if resolve made it and it is now empty. The first half starts with
// part of the destination already there, and the second starts with none of it.
TEST(Resolve, UndoOfAMoveTakesAwayTheEmptyFoldersResolveMadeOnly)
{
    const TempDir work;
    makePlannedTree(work);
    // DIR/TREE/photos/b is there before with a file of the user's: it and what holds it stay.
    const std::string kept = work.file("moved") + work.path + "/photos/b";
    std::filesystem::create_directories(kept);
    writeFile(kept + "/mine.txt", {'m'});
    ASSERT_EQ(runSearch(work, "resolve plan --move-to moved --apply").status, 0);
    EXPECT_TRUE(std::filesystem::exists(work.file("moved") + work.path + "/photos/c/hill-copy.bmp"));
    const SearchRun undo = runSearch(work, "undo plan.log");
    EXPECT_EQ(undo.status, 0) << undo.out << undo.err;
    // The folder photos/c was made by the move next to the user's photos/b. It goes, while their
    // common parents stay because they still lead to mine.txt.
    EXPECT_FALSE(std::filesystem::exists(work.file("moved") + work.path + "/photos/c"));
    EXPECT_EQ(readText(kept + "/mine.txt"), "m");
    // And a DIR resolve made whole goes whole.
    std::filesystem::remove_all(work.file("moved"));
    // Started with a new log, because the first one belongs to a run that has been undone. The
    // destination was removed just before, so this time every level of it is resolve's own.
    ASSERT_EQ(runSearch(work, "resolve plan --move-to moved --apply --log second.log").status, 0);
    EXPECT_EQ(runSearch(work, "undo second.log").status, 0);
    EXPECT_FALSE(std::filesystem::exists(work.file("moved")));
}

}  // namespace

namespace {

// The index and the pictures are on a normal disk and only the plan goes to the full one. The
// search itself therefore succeeds, and writing its result is what fails.
TEST(Resolve, APlanThatCannotBeWrittenSaysWhy)
{
    const TempDir work;
    const ScratchVolume volume(work.file("vol"), "4m", false);
    if (volume.path.empty()) GTEST_SKIP() << volume.skipped;
    makeResolveTree(work);
    const std::string filler = fillVolume(volume.path);
    const SearchRun run = runSearch(work, "duplicates idx --groups --plan '" + volume.path + "/plan'");
    std::filesystem::remove(filler);
    EXPECT_EQ(run.status, 2);
    EXPECT_NE(run.err.find(volume.path + "/plan: cannot write the plan: No space left on device"), std::string::npos)
        << run.err;
    // An empty file can often still be created on a full disk. It must not be left behind, where
    // it could be taken for a plan.
    EXPECT_FALSE(std::filesystem::exists(volume.path + "/plan"));
}

}  // namespace

namespace {

// In a folder that others can write to, someone could plant a link that redirects the moved files.
// The link here belongs neither to the user running resolve nor to the owner of its folder, so it
// must not be followed.
TEST(Resolve, AMoveToThroughAnotherUsersLinkIsRefused)
{
    if (geteuid() != 0) GTEST_SKIP() << "giving a link to another user needs root";
    const TempDir work;
    makePlannedTree(work);
    std::filesystem::create_directories(work.file("real"));
    std::filesystem::create_directories(work.file("shared"));
    // The folder gets a third owner on purpose. If it belonged to user 1 as well, the link's owner
    // would match the folder's owner and the link would be accepted.
    lchown(work.file("shared").c_str(), 65534, 65534);
    symlink(work.file("real").c_str(), work.file("shared/dest").c_str());
    // lchown changes the link itself; chown would follow it and give away the folder real instead.
    lchown(work.file("shared/dest").c_str(), 1, 1);
    for (const char* apply : {"", " --apply"}) {
        const SearchRun run = runSearch(work, std::string("resolve plan --move-to shared/dest") + apply);
        EXPECT_EQ(run.status, 2) << run.out;
        EXPECT_EQ(run.err, "cedd-search resolve: --move-to " + work.file("shared/dest") + ": " + work.file("shared/dest") +
                               ": a symbolic link owned by user 1, who is neither you nor the owner of its directory: "
                               "not followed; nothing more was done\n");
    }
    // Nothing may have passed through the link in either run, not even an empty folder made in
    // preparation for the move.
    EXPECT_TRUE(std::filesystem::is_empty(work.file("real")));
}

}  // namespace
