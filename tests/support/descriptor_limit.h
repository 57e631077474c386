#pragma once
// POSIX only: a test that runs a process short of file descriptors.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/resource.h>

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
