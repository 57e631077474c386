#pragma once
// POSIX only: cedd-search run as a user runs it, through the shell, by the tests built with
// CEDD_SEARCH_PROGRAM (its path).
#include <string>

#include "support/bmp_writer.h"
#include "support/program_run.h"
#include "support/run_capture.h"

#ifndef CEDD_SEARCH_PROGRAM
#error "support/search_run.h needs CEDD_SEARCH_PROGRAM, the path of cedd-search"
#endif

using SearchRun = Finished;

// Runs cedd-search with a shell-quoted argument string in dir, standard input from `input`,
// after `before` (a shell prefix such as "umask 077 && "); its output lands in dir/out.txt and
// dir/err.txt.
inline SearchRun runSearch(const TempDir& dir, const std::string& args, const std::string& input = "/dev/null",
                           const std::string& before = "")
{
    const Finished f =
        runShell(dir.path, before + "'" CEDD_SEARCH_PROGRAM "' " + args + " >out.txt 2>err.txt", input);
    return {f.status, readText(dir.file("out.txt")), readText(dir.file("err.txt"))};
}
