// The collection's subcommands: arguments in, exit status out.
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "collection/import.h"
#include "collection/index_file.h"
#include "collection/index_run.h"
#include "collection/line_reader.h"
#include "collection/shard.h"
#include "console/console.h"
#include "console/progress.h"
#include "main/subcommands.h"
#include "platform/platform.h"

namespace {


// Splits "--name=value" and "--name value"; true when args[i] is option name, with its value.
bool takeOption(const SubcommandArgs& args, std::size_t& i, const char* name, std::string& value, bool& missing)
{
    // The index i moves only for the two-argument form, so the caller's loop goes on after the
    // value and not at it.
    const std::string& a = args[i];
    const std::string n(name);
    if (a == n) {
        // A name with nothing after it still counts as a match: the caller's chain stops at this
        // option and can report the missing value, where false would end in "unknown option".
        if (i + 1 >= args.size()) {
            missing = true;
            return true;
        }
        // The next argument is taken whatever it looks like: "--exclude --verbose" makes
        // "--verbose" the glob.
        value = args[++i];
        return true;
    }
    // The '=' must stand right after the name, so "--shards=1/2" does not pass for "--shard".
    // "--shard=" matches with an empty value and missing still false; whether empty will do is for
    // the option's own check.
    if (a.size() > n.size() && a.compare(0, n.size(), n) == 0 && a[n.size()] == '=') {
        value = a.substr(n.size() + 1);
        return true;
    }
    return false;
}

// The entry paths of a --files-from list, one a line ("-": standard input); a line may end
// in CR LF, and empty lines are passed over. A line no file could have as its path (longer
// than the system takes, or holding a NUL) and a list that cannot be read to its end refuse
// the whole list: an index built from part of it would pass for the whole.
bool readList(const std::string& name, std::vector<std::string>& paths, std::string& error)
{
    std::FILE* in = name == "-" ? stdin : std::fopen(name.c_str(), "rb");
    if (!in) return error = std::strerror(errno), false;
    const std::size_t limit = platform::pathLimit();
    collection::LineReader reader(in, limit);
    std::string path;
    collection::LineReader::Result r;
    // A NUL breaks out with r still at Line, while the loop's own end leaves another result: that
    // is how the switch below tells the two apart.
    while ((r = reader.next(path)) == collection::LineReader::Result::Line) {
        if (path.find('\0') != std::string::npos) break;
        if (!path.empty()) paths.push_back(path);
    }
    // Standard input was not opened here and stays open. After this the reader is asked for its
    // line number and error, not for more input.
    if (in != stdin) std::fclose(in);
    const std::string line = "line " + std::to_string(reader.lineNumber());
    switch (r) {
    // On the failing results paths keeps the lines read so far; the caller gives up the run, so
    // they go no further.
    case collection::LineReader::Result::End: return true;
    case collection::LineReader::Result::Line: error = line + " holds a NUL byte"; break;
    case collection::LineReader::Result::TooLong:
        error = line + " is longer than the system's path limit (" + std::to_string(limit) + " bytes)";
        break;
    case collection::LineReader::Result::Failed: error = std::strerror(reader.error()); break;
    }
    return false;
}

}  // namespace

// Hands back the exit status, so that a parser can report and leave in one return statement. Text
// from the command line has to be escaped by the caller, as problem is printed as it comes.
int usageError(const std::string& name, const std::string& problem)
{
    std::fprintf(stderr, "cedd-search %s: %s (see cedd-search --help)\n", name.c_str(), problem.c_str());
    return collection::kExitRunError;
}

// False means that arg looks like an option and is still to be matched. "-" and an empty argument
// count as operands, and "--" is swallowed: "-- -x.jpg" gives the one operand "-x.jpg".
bool takeOperand(const std::string& arg, bool& optionsEnded, std::vector<std::string>& operands)
{
    if (optionsEnded || arg.empty() || arg[0] != '-' || arg == "-")
        operands.push_back(arg);
    else if (arg == "--")
        optionsEnded = true;
    else
        return false;
    return true;
}

// Parses the whole command line before it reads a list or starts the run, so a usage error leaves
// standard input and the index alone. Operands and options may be mixed; the first operand is the
// INDEX. Where a single-valued option is repeated, the last one counts, while --exclude and
// --files-from add up.
int indexCommand(const SubcommandArgs& args)
{
    collection::IndexRunOptions options;
    std::vector<std::string> positional, lists;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Operands go first: once "--" was seen, a name such as "--verbose" must land in
        // positional and not reach the option tests.
        if (takeOperand(args[i], optionsEnded, positional)) continue;
        std::string value;
        bool missing = false;
        if (args[i] == "--verbose") {
            options.verbose = true;
        } else if (takeOption(args, i, "--exclude", value, missing)) {
            if (missing) return usageError("index", "--exclude needs a glob");
            options.excludes.push_back(value);
        } else if (takeOption(args, i, "--shard", value, missing)) {
            if (missing || !collection::parseShard(value, options.shard))
                return usageError("index", "--shard needs I/N with 0 <= I < N");
        } else if (takeOption(args, i, "--workers", value, missing)) {
            std::uint64_t workers = 0;
            // The upper bound also keeps the cast to int below from losing anything.
            if (missing || !console::parseAmount(value, workers) || workers == 0 || workers > 4096)
                return usageError("index", "--workers needs a number from 1 to 4096");
            options.workers = int(workers);
        } else if (takeOption(args, i, "--files-from", value, missing)) {
            if (missing) return usageError("index", "--files-from needs a LIST file");
            // Just noted here; the lists are read once the whole command line has proved right.
            lists.push_back(value);
        } else if (takeOption(args, i, "--max-pixels", value, missing)) {
            if (missing || !console::parseAmount(value, options.maxPixels) || options.maxPixels == 0)
                return usageError("index", "--max-pixels needs a positive number");
        } else if (takeOption(args, i, "--memory", value, missing)) {
            if (missing || !console::parseAmount(value, options.memory) || options.memory == 0)
                return usageError("index", "--memory needs a positive number of bytes (K, M, G allowed)");
        } else {
            return usageError("index", "unknown option " + console::escapeName(args[i]));
        }
    }
    // With a list the INDEX alone is enough: "INDEX --files-from LIST" passes and "INDEX" does
    // not. The test is for a list being named, so a LIST without entries passes here too.
    if (positional.empty() || (positional.size() < 2 && lists.empty()))
        return usageError("index", "an INDEX and at least one PATH (or --files-from LIST) are needed");
    // takeOperand lets empty arguments through as operands, so they are refused here.
    for (const std::string& p : positional)
        if (p.empty()) return usageError("index", "an empty INDEX or PATH");
    // Several lists are joined in the order given. The first that fails ends the command before
    // runIndex is called, which is what "nothing was changed" rests on.
    for (const std::string& list : lists) {
        std::string error;
        if (!readList(list, options.listed, error)) {
            std::fprintf(stderr, "%s: %s; nothing was changed\n", console::escapeName(list).c_str(), error.c_str());
            return collection::kExitRunError;
        }
    }
    options.index = positional[0];
    options.paths.assign(positional.begin() + 1, positional.end());
    // Ctrl-C and SIGTERM stop the run itself, which keeps what it described for the next one.
    static std::atomic<int> stop{0};
    // The address of stop is handed out to the signal handling, so stop is static: it must outlive
    // this call.
    platform::handleStopSignals(&stop, console::eraseProgressFromSignal);
    options.cancel = &stop;
    const int status = collection::runIndex(options);
    // An interrupted run exits with the value left in stop; any other status passes through as it
    // is.
    return status == collection::kRunInterrupted ? stop.load() : status;
}

// Works like indexCommand with a single option. An empty INDEX is refused here, while the FILE
// names go to runImport unchecked.
int importCommand(const SubcommandArgs& args)
{
    collection::ImportOptions options;
    std::vector<std::string> positional;
    bool optionsEnded = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (takeOperand(args[i], optionsEnded, positional)) continue;
        std::string value;
        bool missing = false;
        if (takeOption(args, i, "--prefix", value, missing)) {
            if (missing) return usageError("import", "--prefix needs a value");
            // "--prefix=" is accepted and sets an empty prefix; what is refused is "--prefix" as
            // the last argument.
            options.prefix = value;
        } else {
            return usageError("import", "unknown option " + console::escapeName(args[i]));
        }
    }
    if (positional.size() < 2) return usageError("import", "an INDEX and at least one FILE are needed");
    if (positional[0].empty()) return usageError("import", "an empty INDEX");
    options.index = positional[0];
    options.files.assign(positional.begin() + 1, positional.end());
    return collection::runImport(options);
}

int verifyCommand(const SubcommandArgs& args)
{
    if (args.size() != 1 || (args[0].size() > 1 && args[0][0] == '-' && args[0] != "--"))
        return usageError("verify", "exactly one INDEX is needed");
    const std::string& path = args[0];
    collection::IndexFile index;
    std::string error;
    // verify runs only on an index that opened. Both steps fill the same error, so one message
    // serves either failure.
    if (!index.open(path, error) || !index.verify(error)) {
        std::fprintf(stderr, "%s: %s\n", console::escapeName(path).c_str(), error.c_str());
        return collection::kExitRunError;
    }
    // Intact all the same: another engine's levels are only not comparable with a new picture's.
    const std::string other = collection::otherEngine(index);
    // This goes to standard error and leaves the exit status at kExitOk.
    if (!other.empty()) std::fprintf(stderr, "%s: %s\n", console::escapeName(path).c_str(), other.c_str());
    std::printf("%s: intact, %llu entries, %llu walked roots, shard %u/%u\n", console::escapeName(path).c_str(),
                (unsigned long long)index.count(), (unsigned long long)index.rootCount(), index.shardIndex(),
                index.shardCount());
    return collection::kExitOk;
}
