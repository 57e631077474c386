#pragma once
// POSIX only: cedd-search run as a user runs it, through the shell, by the tests built with
// CEDD_SEARCH_PROGRAM (its path).
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "support/bmp_writer.h"
#include "support/run_capture.h"

#ifndef CEDD_SEARCH_PROGRAM
#error "support/search_run.h needs CEDD_SEARCH_PROGRAM, the path of cedd-search"
#endif

struct SearchRun {
    int status;   // -1000 when it did not exit
    std::string out, err;
};

// Runs cedd-search with a shell-quoted argument string in dir, standard input from `input`,
// after `before` (a shell prefix such as "umask 077 && "); its output lands in dir/out.txt and
// dir/err.txt.
inline SearchRun runSearch(const TempDir& dir, const std::string& args, const std::string& input = "/dev/null",
                           const std::string& before = "")
{
    const std::string command = "cd '" + dir.path + "' && " + before + "'" CEDD_SEARCH_PROGRAM "' " + args + " <" +
                                input + " >out.txt 2>err.txt";
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1000, readText(dir.file("out.txt")), readText(dir.file("err.txt"))};
}
