#pragma once
// The end of a search command's output, shared by query, duplicates and export.
#include <cstring>

#include "console/console.h"
#include "main/search/subcommands.h"
#include "search/output.h"

namespace frontend {

// A reader that went away ends the command quietly; any other failed write is a failure of
// the run.
inline int finishOutput(const FrontEnd& frontEnd, search::Output& out, int status)
{
    if (out.flush() || out.readerGone()) return exitStatus(frontEnd, status);
    std::fprintf(frontEnd.err, "cedd-search: standard output: cannot be written: %s\n", std::strerror(out.error()));
    std::fflush(frontEnd.err);
    return collection::kExitRunError;
}

inline void searchControlFor(const FrontEnd& frontEnd, collection::Reporter& reporter, search::SearchControl& control)
{
    controlFor(frontEnd, reporter, control);
    control.kernel = frontEnd.kernel;
    control.threads = frontEnd.threads;
}

}  // namespace frontend
