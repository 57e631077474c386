#pragma once
// Acting on a plan's duplicates: to the desktop trash, moved below a folder, or replaced by a
// link to the group's keeper; each action logged before it is made and marked done after, so
// that a run resumes where it was stopped and undo puts every done action back. Every check is
// made afresh on the file system right before the action; a member that fails one is skipped
// with the reason, and a keeper that fails one skips its whole group.

#include <cstdint>
#include <string>
#include <vector>

#include "actions/index_update.h"

namespace actions {

enum class Action { Trash, Move, HardLink, SymLink };
const char* actionName(Action a);   // "trash", "move", "hardlink", "symlink"

struct ResolveOptions {
    std::string plan;
    Action action = Action::Trash;
    std::string moveTo;          // for Move: absolute
    bool apply = false;          // false: a dry run
    std::string log;             // empty: plan + ".log"
    std::string homeTrash;       // $XDG_DATA_HOME/Trash (absolute), the caller's to find
    std::string deletionDate;    // the .trashinfo's DeletionDate, YYYY-MM-DDThh:mm:ss local time
};

struct ResolveStep {
    enum class Kind { Act, Done, Skip } kind = Kind::Act;   // Done: by an earlier run of the log
    std::string path, target;    // target: DEST of a move, the keeper of a link
    std::string reason;          // of a skip
};

struct ResolveOutcome {
    std::vector<ResolveStep> steps;
    std::size_t acted = 0, skipped = 0;
    std::string error;           // a run error: nothing more was done
    std::string warning;         // of the run, said before its lines (a --move-to DIR below a walked root)
    // After an applied run that did something: the plan's index, brought up to date (a busy
    // lock or a failed update leaves it as it was, and ends the run with 1).
    bool indexTried = false;
    std::string indexPath;
    IndexUpdateOutcome index;
};

// 0 all done (or would be), 1 some skipped or the index not updated, 2 a run error
// (outcome.error).
int resolvePlan(const ResolveOptions& options, ResolveOutcome& outcome);

struct UndoOutcome {
    std::vector<std::string> restored;                        // paths put back
    std::vector<std::pair<std::string, std::string>> failed;  // path, reason
    std::size_t forgotten = 0;
    std::string error;
    // After restores: the plan's index, its entries of restored files stat'ed afresh (a busy
    // lock or a failed update leaves it as it was); indexNote says why it was not tried.
    bool indexTried = false;
    std::string indexPath, indexNote;
    IndexUpdateOutcome index;
};
// Puts back every done action of the log, last first (forget false), or closes the log and
// removes what it kept in the trash (forget true). 0, 1 some could not, 2 a run error.
int undoLog(const std::string& log, bool forget, UndoOutcome& outcome);

}  // namespace actions
