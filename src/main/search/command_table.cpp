// The command table of cedd-search and the dispatch of a command line to one of its commands.
#include <cerrno>
#include <cstring>
#include <new>

#include "console/console.h"
#include "main/search/subcommands.h"

namespace frontend {

// Each defined in its own *_command.cpp.
extern const Command kIndexCommand, kImportCommand, kVerifyCommand, kMergeCommand, kQueryCommand,
    kDuplicatesCommand, kExportCommand, kResolveCommand, kUndoCommand, kServeCommand;

const std::vector<const Command*>& commands()
{
    static const std::vector<const Command*> table = {&kIndexCommand, &kImportCommand,     &kVerifyCommand,
                                                      &kMergeCommand, &kQueryCommand,      &kDuplicatesCommand,
                                                      &kExportCommand, &kResolveCommand, &kUndoCommand,
                                                      &kServeCommand};
    return table;
}

const Command* findCommand(const std::string& name)
{
    for (const Command* c : commands())
        if (name == c->name) return c;
    return nullptr;
}

namespace {

int printHelp(const FrontEnd& frontEnd, const std::string& text)
{
    std::fputs(text.c_str(), frontEnd.out);
    return collection::kExitOk;
}

int programUsageError(const FrontEnd& frontEnd, const std::string& problem)
{
    std::fprintf(frontEnd.err, "cedd-search: %s\nsee cedd-search --help\n", problem.c_str());
    std::fflush(frontEnd.err);
    return collection::kExitRunError;
}

}  // namespace

namespace {

// quiet: whether a reader that goes away before the end ends the command quietly (help, and a
// search's results: what a reader reads until it has seen enough).
int dispatch(const std::vector<std::string>& args, const FrontEnd& frontEnd, bool& quiet);

}  // namespace

int checkOutput(const FrontEnd& frontEnd, int status, bool quietWhenReaderGone)
{
    errno = 0;
    const bool flushed = std::fflush(frontEnd.out) == 0;
    const int flushError = errno;
    if (flushed && !std::ferror(frontEnd.out)) return status;
    // The first failure is the one to tell: stdio keeps none, a watched stream does.
    const int error = frontEnd.outError && *frontEnd.outError ? *frontEnd.outError : flushError ? flushError : EIO;
    if (error == EPIPE && quietWhenReaderGone) return status;
    std::fprintf(frontEnd.err, "cedd-search: the output could not be written: %s\n", std::strerror(error));
    std::fflush(frontEnd.err);
    std::clearerr(frontEnd.out);
    if (frontEnd.outError) *frontEnd.outError = 0;
    return collection::kExitRunError;
}

int runCommandLine(const std::vector<std::string>& args, const FrontEnd& frontEnd)
{
    // The one answer to a shortage of memory that a command's work did not handle itself:
    // every command writes its result atomically at the end, so nothing was changed.
    int status;
    bool quiet = false;
    try {
        status = dispatch(args, frontEnd, quiet);
    } catch (const std::bad_alloc&) {
        std::fprintf(frontEnd.err, "cedd-search%s%s: out of memory; nothing was changed\n", args.empty() ? "" : " ",
                     args.empty() ? "" : console::escapeName(args[0]).c_str());
        std::fflush(frontEnd.err);
        status = collection::kExitRunError;
    }
    return checkOutput(frontEnd, status, quiet);
}

namespace {

int dispatch(const std::vector<std::string>& args, const FrontEnd& frontEnd, bool& quiet)
{
    if (args.empty()) return programUsageError(frontEnd, "a command is needed");
    const std::string& name = args[0];
    quiet = true;   // until it is known to be no help
    // help, --help and -h are one: alone the program's help, with one COMMAND that command's,
    // with anything else a usage error.
    if (name == "help" || name == "--help" || name == "-h") {
        if (args.size() == 1) return printHelp(frontEnd, programHelp(helpWidth()));
        const Command* c = findCommand(args[1]);
        if (!c) return programUsageError(frontEnd, "unknown command " + console::escapeName(args[1]));
        if (args.size() > 2) return programUsageError(frontEnd, name + " takes at most one COMMAND");
        return printHelp(frontEnd, commandHelp(*c, helpWidth()));
    }
    const Command* c = findCommand(name);
    quiet = false;
    if (!c) return programUsageError(frontEnd, "unknown command " + console::escapeName(name));
    Parsed parsed;
    std::string problem;
    bool help = false;
    if (!parseArguments(*c, std::vector<std::string>(args.begin() + 1, args.end()), parsed, problem, help))
        return usageError(*c, frontEnd, problem);
    quiet = help || !c->consoleFailureFails;
    if (help) return printHelp(frontEnd, commandHelp(*c, helpWidth()));
    const int status = c->run(parsed, frontEnd);
    return console::consoleFailed() && c->consoleFailureFails ? collection::kExitRunError : status;
}

}  // namespace

}  // namespace frontend
