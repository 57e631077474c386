#pragma once
// POSIX only: the one way the tests run a program as a user runs it, in a process of its own,
// and collect what it printed and how it ended. A test that acts while the program runs (a
// signal at some moment, a second run beside it) starts it, acts, and finishes it.
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

struct ProgramLaunch {
    std::string program;              // its path
    std::vector<std::string> args;    // the words after its name
    std::string name;                 // what it is called (argv[0]); "": program
    std::string dir;                  // the working directory; "": the test's
    std::string input = "/dev/null";  // standard input
    // Where standard output and error go: "" collects them through a file that is removed
    // afterwards; otherwise this file, created or emptied (a relative name is in dir), and
    // collected when it is a regular file (not /dev/full).
    std::string outTo, errTo;
    // Instead of outTo and errTo: these descriptors of the test (a pipe's end, a terminal).
    int outFd = -1, errFd = -1;
    // Resource limits, each set as both soft and hard (setrlimit's resource, value).
    std::vector<std::pair<int, unsigned long long>> limits;
    // The environment: the test's, or only PATH (a stack limit counts the environment's
    // strings too: a bare one leaves the program the same room every time).
    bool bareEnvironment = false;
    // More set-up in the child, after the standard streams are in place and every other
    // descriptor is closed, before the limits: a terminal, a process group, a user. It may
    // end the child with _exit (status 120 and up are the set-up's own).
    std::function<void()> inChild;
};

struct Finished {
    int status = -1;   // the exit status, 128 + the signal when one ended it, -1 when it ran too long
    std::string out, err;
    int signal = 0;    // the signal that ended it (its exit status can be 128 + a signal too)
    unsigned long long peakBytes = 0;   // its largest resident size
};

// A started program, killed and reaped if it is dropped before finish().
class Running {
public:
    explicit Running(const ProgramLaunch& launch);
    ~Running();
    Running(const Running&) = delete;
    Running& operator=(const Running&) = delete;

    pid_t pid() const { return pid_; }   // -1 when it could not start
    // Waits for it (at most seconds, then it is killed) and collects its output.
    Finished finish(int seconds = 120);

private:
    pid_t pid_ = -1;
    std::string out_, err_;          // the files its output went to
    bool removeOut_ = false, removeErr_ = false;
};

inline Finished runProgram(const ProgramLaunch& launch, int seconds = 120) { return Running(launch).finish(seconds); }

// A command of the shell (its quoting, pipes and redirections) run in dir through runProgram.
Finished runShell(const std::string& dir, const std::string& command, const std::string& input = "/dev/null");
