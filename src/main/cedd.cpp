#include <cstdio>
#include <cstring>
#include <string>

#include "console/console.h"
#include "console/progress.h"
#include "driver/extraction.h"
#include "engine/engine.h"
#include "platform/platform.h"

namespace {

const char kUsage[] =
    "Usage: cedd [DIRECTORY]\n"
    "Writes the CEDD descriptor of every 24-bit BMP image (names ending in .bmp, any case) in\n"
    "DIRECTORY, or in the working directory without one, to ReviDIZI.txt in the working\n"
    "directory.\n"
    "\n"
    "  -h, --help   show this help and exit\n"
    "  --version    show the version and exit\n"
    "\n"
    "Only the argument alone is an option: a directory of that name is given as ./-h.\n";

constexpr std::size_t kRunStackBytes = std::size_t(8) << 20;
constexpr std::size_t kLeastMainStackBytes = std::size_t(1) << 20;

}  // namespace

int main(int argc, char** argv)
{
    platform::prepareProcess();
    // Ctrl-C or a kill ends the run as ever, but not with the progress line left on the screen.
    platform::handleStopSignals(nullptr, console::eraseProgressFromSignal);
    // Answered before the device is touched: no device report, no key wait, no file.
    if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0 ||
                      std::strcmp(argv[1], "--version") == 0)) {
        std::fputs(std::strcmp(argv[1], "--version") == 0 ? "cedd " CEDD_VERSION "\n" : kUsage, stdout);
        return console::consoleFailed() ? exitStatus(-1) : 0;
    }
    int status = -1;
    // The run's own stack, whatever the user's limit leaves the main thread: loading the CUDA
    // driver and reading an image on one core need more than a small limit gives.
    const bool ran = platform::runWithStack(kRunStackBytes, kLeastMainStackBytes, [&] {
        std::string notice;
        const auto device = chooseRuntime(true, notice);
        if (!notice.empty()) {
            std::fprintf(stderr, "%s\n", notice.c_str());
            std::fflush(stderr);
        }
        // Beside a GPU the host executor stands by as the reference of the start-up self-check.
        const auto reference = selfCheckReference(*device);
        status = runExtraction(argc, argv, *device, platform::consoleKeyWait, reference.get());
    });
    if (!ran) {
        std::fputs("Cannot continue: no thread could start and the stack size limit is too small for the run; "
                   "raise it (ulimit -s 8192).\n",
                   stderr);
        std::fflush(stderr);
        return exitStatus(-1);
    }
    // The console is a report and the descriptor file the product: a closed pipe or a full
    // device did not stop the run, but a run whose report was lost does not end as a success.
    if (console::consoleFailed()) {
        std::fputs("cedd: the console output could not be written whole.\n", stderr);
        std::fflush(stderr);
        if (status == 0) status = -1;
    }
    return exitStatus(status);
}
