#pragma once
// The end of a search command's output, shared by query, duplicates and export.
#include <cstring>

#include "console/console.h"
#include "main/search/subcommands.h"
#include "search/output.h"
#include "search/record_format.h"
#include "search/score.h"

namespace frontend {

// What was found is written out, before a run error too, and the error counts; whether it
// could be written the front end judges for every command (checkOutput).
inline int finishOutput(const FrontEnd& frontEnd, search::Output& out, int status)
{
    // A stream that keeps no reason of its own (a caller's) still tells a reader that went
    // away, which is no failure, from any other.
    if (!out.flush() && out.readerGone()) std::clearerr(frontEnd.out);
    return status == collection::kExitRunError ? status : exitStatus(frontEnd, status);
}

// --format FORMAT of query and duplicates, into format.
inline void readFormat(const Parsed& args, search::Format& format)
{
    if (args.has("--format") && !search::parseFormat(args.text("--format"), format))
        args.refuse("--format takes text, tsv, csv or jsonl, not '" + console::escapeName(args.text("--format")) + "'");
}

// A threshold (--min) of query and duplicates, into min; false when not given.
inline bool readThreshold(const Parsed& args, search::Threshold& min)
{
    if (!args.has("--min")) return false;
    if (!min.parse(args.text("--min")))
        args.refuse("--min takes a decimal number above 0 and at most 1, not '" + console::escapeName(args.text("--min")) +
                    "'");
    return true;
}

inline void searchControlFor(const FrontEnd& frontEnd, collection::Reporter& reporter, search::SearchControl& control)
{
    controlFor(frontEnd, reporter, control);
    control.kernel = frontEnd.kernel;
    control.threads = frontEnd.threads;
}

}  // namespace frontend
