// cedd-search resolve and undo: words in, actions::resolvePlan and undoLog, their lines out.
#include <cstdlib>
#include <ctime>

#include "actions/resolve.h"
#include "collection/walk.h"
#include "main/search/subcommands.h"
#include "platform/platform.h"
#include "search/output.h"

namespace frontend {

namespace {
// Two subcommands that act on files and take the action back: one hands a plan to
// actions::resolvePlan, the other a log to actions::undoLog. Both get an outcome filled in, print
// it and return the status they were given, so the printing here has no say in the exit status.
// Actions and totals go to the front end's out; errors, warnings and an index left behind go to
// err. Paths and reasons pass through escaped() first, which keeps a name holding a line break on
// one line.
int resolveCommand(const Parsed& args, const FrontEnd& frontEnd);
int undoCommand(const Parsed& args, const FrontEnd& frontEnd);
}  // namespace

// Least and most are both 1, so the parser refuses a second plan and operands[0] exists in the
// handler.
extern const Command kResolveCommand = {
    "resolve",
    "PLAN",
    1,
    1,
    "act on a plan of duplicates: trash, move or link the members it marks",
    "Acts on the members marked \"act\" in PLAN (made by duplicates --groups --plan, perhaps edited). Without "
    "--apply it is a dry run: it checks everything, changes nothing, and prints a line per member (trash PATH, "
    "move PATH -> DEST, hardlink PATH -> KEEPER, symlink PATH -> KEEPER or skip PATH: REASON) and the count.\n\n"
    "Right before each action it checks afresh that the member and its keeper are the regular files of the plan "
    "(size, modification time, device, inode, and bytes hashing to the plan's hash), that the member is not the "
    "keeper under another path nor under a reference folder of the plan, and that the keeper stays; a member "
    "that fails is skipped with the reason, a keeper that fails skips its group. A member of several names (its "
    "plan's \"paths\") or whose path is a symbolic link is skipped: acting on one name would free nothing. The dry run also checks that the "
    "member's folder, the trash and the --move-to DIR can take it, so that it says what --apply will do; a DIR "
    "that is no directory (the user's own link to one is followed) or cannot be made or written in is a run "
    "error, and one below a walked root of the plan's index is warned of. Exit 0 when all went (or would "
    "go) through, 1 when some were skipped, 2 on a run error.\n\n"
    "--trash uses the desktop trash (freedesktop.org), the .trashinfo first, never across file systems. "
    "--hardlink and --symlink replace a member whose bytes are the keeper's by a link to it, through a "
    "temporary name and a rename; the original is hard-linked into the trash first, so undo restores it and "
    "its space is freed only when the trash is emptied. --move-to keeps each member's absolute path below DIR; "
    "across file systems it copies, syncs and checks the copy's hash before the original is removed. Each action is logged before it is made and marked done after: the same command "
    "resumes a stopped run, and undo LOG puts every action back. While an applied run lasts, another applied "
    "run of its plan or its log (or an undo of the log) is refused with exit 2 before it does anything.\n\n"
    "After an applied run the plan's index is updated under its lock: trashed and moved members leave it, "
    "linked ones are stat'ed afresh. When another run holds the lock it says so and ends with 1; running the "
    "same command again (or the next index run) catches up.",
    {
        {"--trash", 0, nullptr, "move the members to the desktop trash", nullptr},
        {"--move-to", 0, "DIR", "move the members below DIR, each keeping its absolute path", nullptr},
        {"--hardlink", 0, nullptr, "replace each member by a hard link to its keeper", nullptr},
        {"--symlink", 0, nullptr, "replace each member by a symbolic link to its keeper's absolute path", nullptr},
        {"--apply", 0, nullptr, "act; without it nothing is changed", nullptr},
        {"--log", 0, "LOG", "the log of the actions, for resuming and undo", "PLAN.log"},
    },
    "cedd-search duplicates photos.idx --groups --reference originals --plan dupes.plan\n"
    "cedd-search resolve dupes.plan --trash\n"
    "cedd-search resolve dupes.plan --trash --apply\n"
    "cedd-search undo dupes.plan.log",
    resolveCommand,
};

// Takes exactly one LOG. With --forget the same log is closed instead of played back, which cannot
// be undone afterwards.
extern const Command kUndoCommand = {
    "undo",
    "LOG",
    1,
    1,
    "put back what a resolve run did",
    "Puts back every done action of a resolve log, last first: trashed and moved members, and the originals of "
    "linked members from the trash (all four actions can be undone). With --forget it instead removes from the "
    "trash what the log put there and closes the log, which then undoes nothing.\n\n"
    "Then the plan's index is told under its lock: linked members' entries are stat'ed afresh; restored "
    "files whose entries resolve removed are counted as not in the index (run cedd-search index to add them "
    "back). The folders a --move-to run made below DIR go when they are left empty. A file moved back across file systems is a copy: hard links it had outside the plan are not "
    "shared again.",
    {
        {"--forget", 0, nullptr, "empty what the log kept in the trash and close it", nullptr},
    },
    "cedd-search undo dupes.plan.log",
    undoCommand,
};

namespace {

// Paths as duplicates prints them (a backslash, tab, CR and LF escaped), so that a line of
// either is read back alike.
std::string escaped(const std::string& path)
{
    // Returned by value, so a caller may use escaped(x).c_str() inside a printf call: the
    // temporary lives until the end of that full expression, but the pointer must not be stored.
    std::string out;
    search::appendEscaped(out, path);
    return out;
}

// An absolute path is just normalised, a relative one is first joined to the working directory:
// "out" in /data becomes "/data/out". An empty path would come out as the working directory
// itself, so the caller refuses it beforehand.
std::string absoluteOf(const std::string& path)
{
    if (!path.empty() && path[0] == '/') return collection::normalisePath(path);
    std::string cwd, reason;
    // Without a working directory the path is taken from the root, so the result is absolute in
    // this case too.
    if (!platform::workingDirectory(cwd, reason)) cwd = "/";
    return collection::normalisePath(cwd + "/" + path);
}

// The home trash: $XDG_DATA_HOME/Trash, else ~/.local/share/Trash.
std::string homeTrash()
{
    // A variable that is unset, empty or relative fails the test for a leading slash and the next
    // choice is tried. A relative one would make the trash depend on where the command is run.
    if (const char* data = std::getenv("XDG_DATA_HOME"); data && *data == '/') return std::string(data) + "/Trash";
    if (const char* home = std::getenv("HOME"); home && *home == '/') return std::string(home) + "/.local/share/Trash";
    // Neither variable gave an absolute path; the empty string goes on to resolvePlan as it is.
    return "";
}

std::string localDate()
{
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    // Stands if the local time cannot be worked out, so the date is in the right form in that case
    // too. The format gives 19 characters for a four-digit year, which with the terminator fits
    // the 32.
    char text[32] = "1970-01-01T00:00:00";
    if (localtime_r(&now, &tm)) std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%S", &tm);
    return text;
}

// What became of the plan's index after the actions.
void reportIndex(const FrontEnd& frontEnd, const actions::IndexUpdateOutcome& index, const std::string& path)
{
    using Result = actions::IndexUpdateOutcome::Result;
    // Success is part of the normal output, anything else goes to the error stream. index.error is
    // used when the result is neither Done nor Busy.
    if (index.result == Result::Done)
        std::fprintf(frontEnd.out, "Index %s: %zu entries removed, %zu updated\n", escaped(path).c_str(), index.removed,
                     index.restated);
    else   // an index gone has nothing to catch up
        std::fprintf(frontEnd.err, "cedd-search resolve: %s: %s; it was not updated%s\n", escaped(path).c_str(),
                     index.result == Result::Busy ? "locked by another run" : escaped(index.error).c_str(),
                     index.gone ? "" : " (the next index run catches up)");
}

// Reads the action, runs the plan and then prints what the outcome holds. The dry run takes the
// same path through this code, with options.apply false.
int resolveCommand(const Parsed& args, const FrontEnd& frontEnd)
{
    actions::ResolveOptions options;
    // Counts the action options given. With several, options.action would hold the last one
    // assigned, but a count other than 1 is refused below, so neither that nor the struct's
    // default reaches resolvePlan.
    int chosen = 0;
    if (args.has("--trash")) options.action = actions::Action::Trash, ++chosen;
    if (args.has("--hardlink")) options.action = actions::Action::HardLink, ++chosen;
    if (args.has("--symlink")) options.action = actions::Action::SymLink, ++chosen;
    if (args.has("--move-to")) {
        options.action = actions::Action::Move, ++chosen;
        options.moveTo = args.text("--move-to");
        // Has to come before absoluteOf, which would turn an empty DIR into the working directory
        // and move the members there.
        if (options.moveTo.empty()) args.refuse("--move-to needs a directory");
        else options.moveTo = absoluteOf(options.moveTo);
    }
    // "--trash --symlink" counts 2 and no option counts 0; both end as a usage error before the
    // plan is opened.
    if (chosen != 1) args.refuse("give one of --trash, --move-to DIR, --hardlink, --symlink");
    if (!args.problem().empty()) return usageError(kResolveCommand, frontEnd, args.problem());
    options.plan = args.operands[0];
    options.apply = args.has("--apply");
    // Passed on as given; the default PLAN.log named in the table is not put together here.
    options.log = args.text("--log");
    options.homeTrash = homeTrash();
    // Taken once, so all members of a run are handed the same date.
    options.deletionDate = localDate();
    actions::ResolveOutcome outcome;
    // The status is kept while the outcome is printed and returned at the end.
    const int status = actions::resolvePlan(options, outcome);
    if (!outcome.warning.empty()) std::fprintf(frontEnd.err, "cedd-search resolve: %s\n", escaped(outcome.warning).c_str());
    // A run error does not return here: the steps and counts already in the outcome are still
    // printed, so the user sees how far the run came.
    if (status == collection::kExitRunError)
        std::fprintf(frontEnd.err, "cedd-search resolve: %s; nothing more was done\n", escaped(outcome.error).c_str());
    const char* verb = actions::actionName(options.action);
    for (const actions::ResolveStep& s : outcome.steps) {
        // A skipped member has a reason in place of a target and gets a line of its own form.
        if (s.kind == actions::ResolveStep::Kind::Skip) {
            std::fprintf(frontEnd.out, "skip %s: %s\n", escaped(s.path).c_str(), escaped(s.reason).c_str());
            continue;
        }
        std::fprintf(frontEnd.out, "%s %s", verb, escaped(s.path).c_str());
        // Trash lines name the member alone. The other actions add where it goes or what it is
        // linked to, as in "move /a/b.jpg -> /new/a/b.jpg".
        if (options.action != actions::Action::Trash) std::fprintf(frontEnd.out, " -> %s", escaped(s.target).c_str());
        // Kind Done marks a member that an earlier run of the same plan had dealt with, which
        // shows up when a stopped run is resumed. The line break is printed in both cases.
        std::fprintf(frontEnd.out, "%s\n", s.kind == actions::ResolveStep::Kind::Done ? " (done before)" : "");
    }
    // Indexed by the number of the action, so the words must stay in the order of the enumerators,
    // and a new action needs a word here or the index runs past the end.
    static const char* const kPast[] = {"trashed", "moved", "linked", "linked"};
    // The same words serve both modes; a dry run reads "Resolved (dry run, nothing changed): 3
    // trashed, 1 skipped".
    std::fprintf(frontEnd.out, "Resolved%s: %zu %s, %zu skipped\n", options.apply ? "" : " (dry run, nothing changed)",
                 outcome.acted, kPast[int(options.action)], outcome.skipped);
    // Nothing is said of the index when no update was tried.
    if (outcome.indexTried) reportIndex(frontEnd, outcome.index, outcome.indexPath);
    return status;
}

// Needs no test of problem(): --forget is a flag read with has(), which cannot refuse anything,
// and the parser has made sure of the one operand.
int undoCommand(const Parsed& args, const FrontEnd& frontEnd)
{
    const bool forget = args.has("--forget");
    actions::UndoOutcome outcome;
    const int status = actions::undoLog(args.operands[0], forget, outcome);
    // Printing goes on after an error, so what was put back before it is still listed.
    if (status == collection::kExitRunError)
        std::fprintf(frontEnd.err, "cedd-search undo: %s; nothing more was done\n", escaped(outcome.error).c_str());
    for (const std::string& p : outcome.restored) std::fprintf(frontEnd.out, "restored %s\n", escaped(p).c_str());
    // Each pair holds the path and the reason it was not put back.
    for (const auto& f : outcome.failed)
        std::fprintf(frontEnd.out, "not restored %s: %s\n", escaped(f.first).c_str(), escaped(f.second).c_str());
    // The two modes end in different totals: forgotten counts what left the trash, the other two
    // are the lengths of the lists printed above.
    if (forget)
        std::fprintf(frontEnd.out, "Forgotten: %zu removed from the trash; the log is closed\n", outcome.forgotten);
    else
        std::fprintf(frontEnd.out, "Undone: %zu restored, %zu not\n", outcome.restored.size(), outcome.failed.size());
    // Printed whether or not an update of the index was tried.
    if (!outcome.indexNote.empty()) std::fprintf(frontEnd.err, "cedd-search undo: %s\n", escaped(outcome.indexNote).c_str());
    // Does not share reportIndex, whose messages carry resolve's name and count removed entries;
    // here the files missing from the index matter instead.
    if (outcome.indexTried) {
        using Result = actions::IndexUpdateOutcome::Result;
        const std::string index = escaped(outcome.indexPath);
        if (outcome.index.result != Result::Done) {
            std::fprintf(frontEnd.err, "cedd-search undo: %s: %s; it was not updated%s\n", index.c_str(),
                         outcome.index.result == Result::Busy ? "locked by another run" : escaped(outcome.index.error).c_str(),
                         outcome.index.gone ? "" : " (the next index run catches up)");
        } else {
            // Zero counts print nothing, so an undo that changed no entry and left no file
            // unlisted is silent about the index.
            if (outcome.index.restated)
                std::fprintf(frontEnd.out, "Index %s: %zu %s updated\n", index.c_str(), outcome.index.restated,
                             outcome.index.restated == 1 ? "entry" : "entries");
            // Restored files are back on disk while their entries stay out of the index until it
            // is run again. For one file: "1 restored file is not in photos.idx: run cedd-search
            // index to add it back".
            if (const size_t n = outcome.index.unlisted.size())
                std::fprintf(frontEnd.out, "%zu restored %s not in %s: run cedd-search index to add %s back\n", n,
                             n == 1 ? "file is" : "files are", index.c_str(), n == 1 ? "it" : "them");
        }
    }
    return status;
}

}  // namespace

}  // namespace frontend
