// cedd-search: indexes picture collections with cedd's descriptor engine and searches them.
#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "console/progress.h"
#include "main/search/subcommands.h"
#include "platform/platform.h"

namespace {

// The exit status a SIGINT or SIGTERM calls for, for a command that stops on its own.
std::atomic<int> stopRequested{0};

constexpr std::size_t kRunStackBytes = std::size_t(8) << 20;
constexpr std::size_t kLeastMainStackBytes = std::size_t(1) << 20;

}  // namespace

int main(int argc, char** argv)
{
    // Results are what this program is run for: a closed standard output takes none.
    platform::prepareProcess(platform::ClosedOutput::Fail);
    // Indexes are read through memory maps. This program's writers only ever rename a new file
    // over an old one, but another program that cuts the file short in place (cp over it, say)
    // would end a running command with a bus error: say what happened and exit as for a damaged
    // index instead. Whatever was being written was not yet renamed into place.
    platform::exitOnBusError(
        "cedd-search: an index file was cut short by another program while this one read it; nothing was changed\n",
        2);
    platform::returnLargeBuffers();
    const std::vector<std::string> args(argv + 1, argv + argc);
    frontend::FrontEnd frontEnd;
    static int outError = 0;
    if (std::FILE* out = platform::openWatchedOutput(&outError)) {
        frontEnd.out = out;
        frontEnd.outError = &outError;
    }
    if (args.size() == 1 && args[0] == "--version") {
        std::fprintf(frontEnd.out, "cedd-search %s\n", CEDD_VERSION);
        return frontend::checkOutput(frontEnd, 0, true);
    }
    // A command that stops on its own (index keeps what it described) gets the flag; any other
    // ends at a signal as ever, its progress line wiped.
    const frontend::Command* command = args.empty() ? nullptr : frontend::findCommand(args[0]);
    const bool stops = command && command->stopsOnSignal;
    platform::handleStopSignals(stops ? &stopRequested : nullptr, console::eraseProgressFromSignal);
    if (stops) frontEnd.cancel = &stopRequested;
    int status = 2;
    // The command's own stack, whatever the user's limit leaves the main thread: loading the
    // CUDA driver alone needs more than ulimit -s 16 gives.
    const bool ran = platform::runWithStack(kRunStackBytes, kLeastMainStackBytes,
                                            [&] { status = frontend::runCommandLine(args, frontEnd); });
    if (!ran)
        std::fprintf(stderr,
                     "cedd-search: no thread could start and the stack size limit is too small for the command; "
                     "raise it (ulimit -s 8192); nothing was changed\n");
    return status;
}
