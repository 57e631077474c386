#pragma once
// cedd-search's front end: the command table, the one parser every command's arguments go
// through, and the help made from the same table, so that no option is parsed undocumented.
// Each command's work is a library call (collection/ and search/); a command here only turns
// words into its typed options and its outcome into lines and an exit status.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "console/progress.h"
#include "search/runs.h"

namespace frontend {

// Where a command's results and messages go, and what tests may change about its run.
struct FrontEnd {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    int* outError = nullptr;                       // why out's first failed write failed, where it keeps that
    search::DotKernel kernel = search::bestDotKernel();
    int threads = 0;                               // 0: every usable core
    search::ImageDescriber describe = nullptr;     // null: the engine's own
    const std::atomic<int>* cancel = nullptr;      // set by SIGINT or SIGTERM to the status they call for
};

// One option of a command. A flag has no value; a repeated option may be given more than once.
struct OptionSpec {
    const char* name;        // "--memory"
    char shortName;          // 'k' for -k, 0 for none
    const char* value;       // "BYTES"; nullptr for a flag
    const char* help;        // what it means
    const char* byDefault;   // shown as "(default: ...)"; nullptr for none
    bool repeated = false;
    // Takes its value and every word after it up to the next option (--from A B C).
    bool manyValues = false;
};

class Parsed;

struct Command {
    const char* name;
    const char* operands;   // "INDEX PATH..."
    std::size_t leastOperands, mostOperands;
    const char* summary;        // one line, for the list of commands
    const char* description;    // paragraphs separated by "\n\n"
    std::vector<OptionSpec> options;
    const char* examples;       // one example a line
    int (*run)(const Parsed& args, const FrontEnd& frontEnd);
    // A report that could not be written fails the run (exit 2) whatever was done; the search
    // commands judge their own output.
    bool consoleFailureFails = true;
    // SIGINT and SIGTERM set the cancel flag, which the command's work polls, instead of ending
    // the process at once (a second one still does).
    bool stopsOnSignal = false;
};

constexpr std::size_t kAnyNumber = SIZE_MAX;

// The commands, in the order help lists them (command_table.cpp).
const std::vector<const Command*>& commands();
const Command* findCommand(const std::string& name);

// The words after a command's name, parsed: operands, and each option's values as given.
// The typed getters check a value whole and keep the first problem, so a command reads all
// it needs and then asks problem() once.
class Parsed {
public:
    std::vector<std::string> operands;

    bool has(const char* name) const;
    // The value given last (an option not repeated has at most one), or fallback.
    std::string text(const char* name, const std::string& fallback = "") const;
    std::vector<std::string> all(const char* name) const;
    // A whole decimal number from least to most.
    std::uint64_t number(const char* name, std::uint64_t least, std::uint64_t most, std::uint64_t fallback) const;
    // Bytes: a whole number with an optional K, M, G or T (KB, KiB alike), at least 1.
    std::uint64_t bytes(const char* name, std::uint64_t fallback) const;
    // Records a problem with the arguments (the first one counts).
    void refuse(const std::string& problem) const;
    const std::string& problem() const { return problem_; }

    struct Given {
        const OptionSpec* option;
        std::string value;
    };
    std::vector<Given> given;

private:
    mutable std::string problem_;
};

// Parses args (the words after the command's name). False with the problem when they are not
// the command's; help is set when --help or -h was among the options.
bool parseArguments(const Command& command, const std::vector<std::string>& args, Parsed& parsed,
                    std::string& problem, bool& help);

// A whole decimal number as the parser reads it: digits only, nothing else.
bool parseWhole(const std::string& text, std::uint64_t& value);

// The help texts, wrapped to width columns.
std::string programHelp(std::size_t width);
std::string commandHelp(const Command& command, std::size_t width);
std::string usageLine(const Command& command);
// The width help is wrapped to: the terminal's on a terminal, else 80.
std::size_t helpWidth();

// A usage error of the command: the problem, its usage and where its help is, on err; 2.
int usageError(const Command& command, const FrontEnd& frontEnd, const std::string& problem);

// The whole command line after the program's name (--version aside): the exit status.
int runCommandLine(const std::vector<std::string>& args, const FrontEnd& frontEnd);

// The end of every command line: output that could not be written whole to out is a run error
// (2, and its reason on err) whatever the command did, a command that changed an index or a
// plan included; only a search's reader that went away (a closed pipe) ends it quietly. A
// failure is reported once: a command that checks early (serve, whose address nobody could
// read) is not reported again at the end.
int checkOutput(const FrontEnd& frontEnd, int status, bool quietWhenReaderGone = false);

// A command's messages on the front end's error stream: lines, and on a terminal that has the
// process in its foreground cedd's updating progress line, erased before any other line.
class StderrReporter : public collection::Reporter {
public:
    explicit StderrReporter(const FrontEnd& frontEnd);
    ~StderrReporter() { clear(); }
    StderrReporter(const StderrReporter&) = delete;
    StderrReporter& operator=(const StderrReporter&) = delete;

private:
    void print(const std::string& text);
    void show(std::uint64_t done, std::uint64_t total);
    void clear();

    std::FILE* err_;
    bool foreground_ = false;
    std::uint64_t total_ = 0;
    std::unique_ptr<console::ProgressLine> progress_;
};

// The run control of a library call made for the front end: its reporter and cancel flag.
void controlFor(const FrontEnd& frontEnd, collection::Reporter& reporter, collection::RunControl& control);

// The exit status of a call's status: for one that stopped on the cancel flag, what the flag
// holds (130 for SIGINT, 143 for SIGTERM).
int exitStatus(const FrontEnd& frontEnd, int status);

}  // namespace frontend
