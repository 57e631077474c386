// The command table of cedd-search and the dispatch of a command line to one of its commands.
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
    return std::fflush(frontEnd.out) == 0 && !std::ferror(frontEnd.out) ? collection::kExitOk
                                                                         : collection::kExitRunError;
}

int programUsageError(const FrontEnd& frontEnd, const std::string& problem)
{
    std::fprintf(frontEnd.err, "cedd-search: %s\nsee cedd-search --help\n", problem.c_str());
    std::fflush(frontEnd.err);
    return collection::kExitRunError;
}

}  // namespace

namespace {

int dispatch(const std::vector<std::string>& args, const FrontEnd& frontEnd);

}  // namespace

int runCommandLine(const std::vector<std::string>& args, const FrontEnd& frontEnd)
{
    // The one answer to a shortage of memory that a command's work did not handle itself:
    // every command writes its result atomically at the end, so nothing was changed.
    try {
        return dispatch(args, frontEnd);
    } catch (const std::bad_alloc&) {
        std::fprintf(frontEnd.err, "cedd-search%s%s: out of memory; nothing was changed\n", args.empty() ? "" : " ",
                     args.empty() ? "" : console::escapeName(args[0]).c_str());
        std::fflush(frontEnd.err);
        return collection::kExitRunError;
    }
}

namespace {

int dispatch(const std::vector<std::string>& args, const FrontEnd& frontEnd)
{
    if (args.empty()) return programUsageError(frontEnd, "a command is needed");
    const std::string& name = args[0];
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
    if (!c) return programUsageError(frontEnd, "unknown command " + console::escapeName(name));
    Parsed parsed;
    std::string problem;
    bool help = false;
    if (!parseArguments(*c, std::vector<std::string>(args.begin() + 1, args.end()), parsed, problem, help))
        return usageError(*c, frontEnd, problem);
    if (help) return printHelp(frontEnd, commandHelp(*c, helpWidth()));
    const int status = c->run(parsed, frontEnd);
    return console::consoleFailed() && c->consoleFailureFails ? collection::kExitRunError : status;
}

}  // namespace

}  // namespace frontend
