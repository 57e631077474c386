#pragma once
// The end of a search command's output, shared by query, duplicates and export.
#include <cstring>

#include "console/console.h"
#include "main/search/subcommands.h"
#include "search/output.h"
#include "search/record_format.h"
#include "search/score.h"

namespace frontend {

// A reader that went away ends the command quietly; any other failed write is a failure of
// the run. What was found before a run error is still written, and the error counts.
inline int finishOutput(const FrontEnd& frontEnd, search::Output& out, int status)
{
    if (status == collection::kExitRunError) {
        out.flush();
        return status;
    }
    if (out.flush() || out.readerGone()) return exitStatus(frontEnd, status);
    std::fprintf(frontEnd.err, "cedd-search: standard output: cannot be written: %s\n", std::strerror(out.error()));
    std::fflush(frontEnd.err);
    return collection::kExitRunError;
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
