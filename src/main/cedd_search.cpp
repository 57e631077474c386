// cedd-search: indexes picture collections with cedd's descriptor engine.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#if defined(__GLIBC__)
#include <malloc.h>
#endif
#if defined(SIGBUS)
#include <unistd.h>
#endif

#include "console/console.h"
#include "console/progress.h"
#include "main/subcommands.h"
#include "platform/platform.h"
#include "search/commands.h"

namespace {

struct Subcommand {
    const char* name;
    int (*run)(const SubcommandArgs& args);
    const char* usage;   // the arguments after the name
    // A report that could not be written fails the run (exit 2), whatever was done; the
    // search commands judge their own output.
    bool consoleFailureFails = true;
};

// To add a subcommand: declare its function in main/subcommands.h and add a line here.
const Subcommand kSubcommands[] = {
    {"index", indexCommand,
     "INDEX PATH... [--exclude GLOB]... [--max-pixels N] [--memory BYTES]\n"
     "      [--shard I/N] [--files-from LIST] [--workers N] [--verbose]"},
    {"import", importCommand, "INDEX FILE... [--prefix P]"},
    {"verify", verifyCommand, "INDEX"},
    {"merge", mergeCommand, "OUT INDEX..."},
    {"query", [](const SubcommandArgs& a) { return search::runQuery(a); },
     "INDEX QUERY... [-k K] [--turned] [--min T] [--format text|tsv|csv|jsonl]", false},
    {"duplicates", [](const SubcommandArgs& a) { return search::runDuplicates(a); }, "INDEX [--min T] [--groups] [--turned] [--memory BYTES] [--temp DIR]\n"
     "      [--part I/N | --from PART...] [--class C[,C...]] [--confirm | --no-confirm]\n"
     "      [--keep RULE[,RULE...]] [--reference PATH]... [--across] [--format text|tsv|csv|jsonl]\n"
     "      [--layout-limit D]",
     false},
    {"export", [](const SubcommandArgs& a) { return search::runExport(a); }, "INDEX OUT", false},
};

const Subcommand* find(const std::string& name)
{
    for (const Subcommand& s : kSubcommands)
        if (name == s.name) return &s;
    return nullptr;
}

void printUsage(std::FILE* to)
{
    std::fputs("usage:\n", to);
    for (const Subcommand& s : kSubcommands) std::fprintf(to, "  cedd-search %s %s\n", s.name, s.usage);
}

#if defined(SIGBUS)
// Indexes are read through memory maps. This program's writers only ever rename a new file
// over an old one, but another program that cuts the file short in place (cp over it, say)
// would end a running command with a bus error: say what happened and exit as for a damaged
// index instead. Whatever was being written was not yet renamed into place.
extern "C" void indexCutShort(int)
{
    static const char message[] =
        "cedd-search: an index file was cut short by another program while this one read it; nothing was changed\n";
    const ssize_t written = write(2, message, sizeof message - 1);
    (void)written;
    _exit(2);
}
#endif

constexpr std::size_t kRunStackBytes = std::size_t(8) << 20;
constexpr std::size_t kLeastMainStackBytes = std::size_t(1) << 20;

}  // namespace

int main(int argc, char** argv)
{
    platform::prepareProcess();
    // A command that cannot stop on its own ends at a signal as ever, its progress line wiped.
    platform::handleStopSignals(nullptr, console::eraseProgressFromSignal);
#if defined(SIGBUS)
    struct sigaction bus {};
    bus.sa_handler = indexCutShort;
    sigemptyset(&bus.sa_mask);
    sigaction(SIGBUS, &bus, nullptr);
#endif
#if defined(__GLIBC__) && defined(M_MMAP_THRESHOLD)
    // Whole-image buffers go back to the system when freed: with the allocator's moving
    // threshold they would stay in its heaps, and --memory would no longer bound the run.
    mallopt(M_MMAP_THRESHOLD, 1 << 20);
#endif
    if (argc < 2) {
        printUsage(stderr);
        return 2;
    }
    const std::string name = argv[1];
    if (name == "--help" || name == "-h") {
        printUsage(stdout);
        return console::consoleFailed() ? 2 : 0;
    }
    if (name == "--version") {
        std::printf("cedd-search %s\n", CEDD_VERSION);
        return console::consoleFailed() ? 2 : 0;
    }
    const Subcommand* s = find(name);
    if (!s) {
        std::fprintf(stderr, "cedd-search: unknown subcommand %s\n", console::escapeName(name).c_str());
        printUsage(stderr);
        return 2;
    }
    int status = 2;
    // The command's own stack, whatever the user's limit leaves the main thread: loading the
    // CUDA driver alone needs more than ulimit -s 16 gives.
    const bool ran = platform::runWithStack(kRunStackBytes, kLeastMainStackBytes, [&] {
        try {
            status = s->run(SubcommandArgs(argv + 2, argv + argc));
        } catch (const std::bad_alloc&) {
            // Every command writes its result atomically at the end, so nothing was changed.
            std::fprintf(stderr, "cedd-search %s: out of memory; nothing was changed\n", s->name);
        }
    });
    if (!ran)
        std::fprintf(stderr,
                     "cedd-search: no thread could start and the stack size limit is too small for the command; "
                     "raise it (ulimit -s 8192); nothing was changed\n");
    const bool consoleFailed = console::consoleFailed();
    return consoleFailed && s->consoleFailureFails ? 2 : status;
}
