#pragma once
// POSIX only: a test that runs a process short of file descriptors.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "support/program_run.h"

// Lowers the descriptor limit so that only `spare` more files can be opened, for one scope.
class DescriptorLimit {
public:
    explicit DescriptorLimit(int spare)
    {
        getrlimit(RLIMIT_NOFILE, &saved_);
        // The lowest limit that leaves `spare` free numbers below it; numbers in use cost no room.
        int limit = 0;
        for (int free = 0; free < spare; ++limit) free += fcntl(limit, F_GETFD) < 0;
        while (fcntl(limit, F_GETFD) >= 0) ++limit;
        rlimit lowered = saved_;
        lowered.rlim_cur = rlim_t(limit);
        EXPECT_EQ(setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    ~DescriptorLimit() { setrlimit(RLIMIT_NOFILE, &saved_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

private:
    rlimit saved_{};
};

// Runs `cedd-search index INDEX PATH` (program: its path) in dir with nothing open but the
// standard streams and at most `limit` descriptors, standard error to dir/err.txt. The exit
// status; -1 when it did not end, 120 and up when the child could not be set up.
inline int indexWithDescriptors(const char* program, const std::string& dir, rlim_t limit, const char* index,
                                const char* path)
{
    ProgramLaunch l;
    l.program = program;
    l.name = "cedd-search";
    l.args = {"index", index, path};
    l.dir = dir;
    l.errTo = "err.txt";
    l.limits = {{RLIMIT_NOFILE, limit}};
    return runProgram(l).status;
}
