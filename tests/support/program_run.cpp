/*
 * Runs a program in a forked child whose standard streams are redirected, then waits for it and
 * reads back what it wrote. The constructor prepares files and arguments and forks; finish() polls
 * until the child ends or time is up, and the destructor cleans up whatever is left. A positive
 * pid_ means a child still to be reaped.
 */
#include "support/program_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <tuple>

#include "support/run_capture.h"

// POSIX leaves this declaration to the program.
extern char** environ;

namespace {

// A fresh file for collected output, named so that a listing of the test's directory never
// meets it.
std::string collectingFile()
{
    const char* tmp = std::getenv("TMPDIR");
    std::string name = std::string(tmp && *tmp ? tmp : "/tmp") + "/cedd-test-output-XXXXXX";
    // mkstemp creates the file and writes the final name over the X's; the descriptor is not
    // needed, as the child opens the file by name.
    const int fd = mkstemp(&name[0]);
    if (fd >= 0) close(fd);
    return name;
}

std::string inDir(const std::string& dir, const std::string& path)
{
    return dir.empty() || path.empty() || path[0] == '/' ? path : dir + "/" + path;
}

// Runs in the child and leaves only through execve or _exit, so the test's exit handlers and
// buffered output are not run a second time. Status 120 means the directory, 121 a stream, 122 a
// limit and 127 the program itself failed.
[[noreturn]] void startChild(const ProgramLaunch& l, const std::string& out, const std::string& err,
                             const std::vector<char*>& argv)
{
    if (!l.dir.empty() && chdir(l.dir.c_str()) != 0) _exit(120);
    // Opened after chdir, so a relative input name is looked up in dir.
    const int in = open(l.input.c_str(), O_RDONLY);
    const int outFd = l.outFd >= 0 ? l.outFd : open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int errFd = l.errFd >= 0 ? l.errFd : open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (in < 0 || outFd < 0 || errFd < 0) _exit(121);
    dup2(in, 0);
    dup2(outFd, 1);
    dup2(errFd, 2);
    for (int fd = 3; fd < 1024; ++fd) close(fd);
    if (l.inChild) l.inChild();
    for (const auto& [resource, value] : l.limits) {
        const rlimit limit{rlim_t(value), rlim_t(value)};
        if (setrlimit(resource, &limit) != 0) _exit(122);
    }
    char* const bare[] = {const_cast<char*>("PATH=/usr/bin:/bin"), nullptr};
    execve(l.program.c_str(), argv.data(), l.bareEnvironment ? bare : environ);
    _exit(127);
}

}  // namespace

Running::Running(const ProgramLaunch& l)
{
    out_ = l.outTo.empty() ? collectingFile() : inDir(l.dir, l.outTo);
    err_ = l.errTo.empty() ? collectingFile() : inDir(l.dir, l.errTo);
    removeOut_ = l.outTo.empty();
    removeErr_ = l.errTo.empty();
    // A descriptor given: nothing to collect there.
    for (auto [fd, name, remove] : {std::tuple<int, std::string*, bool*>{l.outFd, &out_, &removeOut_},
                                    std::tuple<int, std::string*, bool*>{l.errFd, &err_, &removeErr_}})
        if (fd >= 0) {
            // The collecting file was already created above. Clearing the name keeps finish() from
            // reading it.
            if (*remove) std::filesystem::remove(*name);
            name->clear();
            *remove = false;
        }
    // Made before the fork: the child may allocate nothing.
    std::vector<std::string> words{l.name.empty() ? l.program : l.name};
    words.insert(words.end(), l.args.begin(), l.args.end());
    std::vector<char*> argv;
    // The pointers lead into the strings of words, which must not grow or change from here on.
    for (std::string& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) startChild(l, out_, err_, argv);
}

Running::~Running()
{
    // finish() sets pid_ to -1 after reaping, so a number the system may have reused is not killed
    // here.
    if (pid_ > 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, nullptr, 0);
    }
    if (removeOut_) std::filesystem::remove(out_);
    if (removeErr_) std::filesystem::remove(err_);
}

Finished Running::finish(int seconds)
{
    Finished f;
    if (pid_ <= 0) return f;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    int raw = 0;
    rusage usage{};
    pid_t ended;
    // wait4 reports the resource usage of this one child, and WNOHANG lets the loop watch the
    // deadline.
    while ((ended = wait4(pid_, &raw, WNOHANG, &usage)) == 0 && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Out of time: the status stays -1, but output written so far is still collected below.
    if (ended == 0) {
        kill(pid_, SIGKILL);
        waitpid(pid_, &raw, 0);
    } else if (ended > 0) {
        // A child ended by signal 9 gets status 137; signal tells this from a plain exit with 137.
        f.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        f.signal = WIFSIGNALED(raw) ? WTERMSIG(raw) : 0;
        f.peakBytes = static_cast<unsigned long long>(usage.ru_maxrss) * 1024;
    }
    pid_ = -1;
    std::error_code ignored;
    // A device such as /dev/full is skipped because reading it would not end, and the error code
    // keeps a missing file from throwing.
    if (!out_.empty() && std::filesystem::is_regular_file(out_, ignored)) f.out = readText(out_);
    if (!err_.empty() && std::filesystem::is_regular_file(err_, ignored)) f.err = readText(err_);
    return f;
}

Finished runShell(const std::string& dir, const std::string& command, const std::string& input)
{
    ProgramLaunch l;
    l.program = "/bin/sh";
    l.name = "sh";
    // The command is a single argument, so the shell alone splits it into words.
    l.args = {"-c", command};
    l.dir = dir;
    l.input = input;
    return runProgram(l);
}
