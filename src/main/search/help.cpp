// Help made from the command table: the usage line, the options with their defaults, the exit
// statuses and the examples, wrapped to the terminal (80 columns off a terminal).
#include "collection/decoders/decode.h"
#include "main/search/subcommands.h"
#include "platform/platform.h"

namespace frontend {

namespace {

// What each exit status means, in one table: a row holds for the commands it names (nullptr:
// the meaning for every command, which the program's help lists), and each command's help
// lists the rows that name it. A kStopped row stands for both 130 and 143, its meaning
// following "stopped by SIGINT (Ctrl-C)" or "stopped by SIGTERM".
constexpr int kStopped = -1;

// The rows point at string literals and own nothing.
struct ExitRow {
    int status;
    const char* commands;   // space-separated names
    // For a kStopped row this is glued directly to the words before it, so it brings its own
    // punctuation, as in ': OUT unchanged', and is empty where there is nothing to add, as for
    // verify and query.
    const char* meaning;
};

// Rows of one status are printed in the order they have here; the order of the statuses themselves
// is set in exitStatuses. serve has no kStopped row because a signal is its normal end, listed
// under kExitOk. A new command needs its name in some rows, or the exit status section of its help
// stays empty.
const ExitRow kExitRows[] = {
    {collection::kExitOk, nullptr, "done"},
    {collection::kExitOk, "index import merge query duplicates export", "done"},
    {collection::kExitOk, "verify", "INDEX is intact"},
    {collection::kExitOk, "resolve", "every member marked act was acted on (without --apply: would be)"},
    {collection::kExitOk, "undo", "every done action of LOG was put back (with --forget: taken from the trash, the "
                                  "log closed)"},
    {collection::kExitOk, "serve", "stopped by SIGINT (Ctrl-C) or SIGTERM, the server's normal end"},
    {collection::kExitFilesFailed, nullptr,
     "done, but some inputs failed, some members were skipped or some queries went unanswered (each reported)"},
    {collection::kExitFilesFailed, "index",
     "done, but some files failed (each reported): INDEX was written without them"},
    {collection::kExitFilesFailed, "import",
     "done, but some lines were malformed or some FILEs could not be opened (each reported): the rest was added"},
    {collection::kExitFilesFailed, "query",
     "done, but some queries could not be answered (each reported): the others were"},
    {collection::kExitFilesFailed, "resolve",
     "done, but some members were skipped (each with its reason), or the index was not updated because another "
     "run holds its lock (the same command catches up)"},
    {collection::kExitFilesFailed, "undo",
     "done, but some actions could not be put back (each with its reason): the others were"},
    {collection::kExitRunError, nullptr,
     "a usage or run error: no index, plan or OUT file was changed, except that a report that could not be "
     "written after the index was written also gives 2, and resolve keeps the actions its log marks done"},
    {collection::kExitRunError, "index import",
     "a usage or run error: INDEX was not changed (a report that could not be written after INDEX was written "
     "also gives 2)"},
    {collection::kExitRunError, "merge",
     "a usage or run error: OUT was not changed (a report that could not be written after OUT was written "
     "also gives 2)"},
    {collection::kExitRunError, "verify", "INDEX is damaged (the first breach is named), or a usage or run error"},
    {collection::kExitRunError, "query", "a usage or run error (no index, a damaged one, too little memory)"},
    {collection::kExitRunError, "duplicates", "a usage or run error (no PLAN was written)"},
    {collection::kExitRunError, "export", "a usage or run error: OUT.npy and OUT.txt are as they were"},
    {collection::kExitRunError, "resolve",
     "a usage or run error: a dry run changed nothing; an applied run keeps the actions its log marks done, "
     "and the same command resumes it"},
    {collection::kExitRunError, "undo",
     "a usage or run error: what was put back stays so, marked undone in LOG"},
    {collection::kExitRunError, "serve",
     "a usage or run error: the server did not start (an index that cannot be read, an address that cannot be "
     "listened on)"},
    {kStopped, nullptr,
     ", nothing changed (index keeps what it described, resolve the actions its log marks done; a server "
     "stopped so ends with 0)"},
    {kStopped, "index", ": INDEX unchanged, the files described so far kept in INDEX.journal for the next run"},
    {kStopped, "import", ": INDEX unchanged"},
    {kStopped, "merge", ": OUT unchanged"},
    {kStopped, "export", ": OUT.npy and OUT.txt unchanged"},
    {kStopped, "duplicates", ": no PLAN written"},
    {kStopped, "verify query", ""},
    {kStopped, "resolve", ": an applied run keeps the actions its log marks done, and the same command resumes it"},
    {kStopped, "undo", ": what was put back stays so, marked undone in LOG, and the same command puts back the rest"},
};

// The padding with spaces makes the match a whole-word one, at the ends of the list too: 'port' is
// not found in 'index import', while 'index' and 'import' both are. commands must not be null; the
// caller tests that first.
bool namesCommand(const char* commands, const std::string& name)
{
    const std::string list = std::string(" ") + commands + " ";
    return list.find(" " + name + " ") != std::string::npos;
}

// The "status\tmeaning" rows of one command (nullptr: of every command), in order of status.
std::string exitStatuses(const char* command)
{
    std::string rows;
    // One pass over the table for each status gives the order, with kStopped last, wherever a row
    // stands in the table.
    for (const int status : {collection::kExitOk, collection::kExitFilesFailed, collection::kExitRunError, kStopped})
        for (const ExitRow& row : kExitRows) {
            // General rows and command rows never mix. A command without a row for a status gets
            // no line for it, rather than the general meaning: the help of verify does not mention
            // kExitFilesFailed.
            const bool holds = command ? row.commands && namesCommand(row.commands, command) : !row.commands;
            if (row.status != status || !holds) continue;
            if (status != kStopped) {
                rows += std::to_string(status) + "\t" + row.meaning + "\n";
            } else {
                // One kStopped row becomes two lines with the same ending; for merge the first
                // reads 'stopped by SIGINT (Ctrl-C): OUT unchanged'.
                rows += std::to_string(collection::kExitInterrupted) + "\tstopped by SIGINT (Ctrl-C)" + row.meaning + "\n";
                rows += std::to_string(collection::kExitTerminated) + "\tstopped by SIGTERM" + row.meaning + "\n";
            }
        }
    return rows;
}

// Shared by the program's help and each command's. The doubled backslashes show the escapes
// themselves; a real newline would break a line unnoticed by wrap, which counts it as an ordinary
// character.
const char kMessages[] =
    "Results go to standard output, one a line, paths escaped (\\t, \\n, \\r, \\\\). Messages go to standard "
    "error: 'cedd-search: WHAT' for run errors, 'PATH: REASON' for an input that was skipped or failed, "
    "and the summary line of a command that changes an index.";

// The words of text: split at spaces, but not inside brackets, so that a usage line breaks
// between its options and never inside one ("[--memory BYTES]").
std::vector<std::string> wordsOf(const std::string& text)
{
    // Starts with one empty word so that words.back() is valid from the first character. Two
    // spaces in a row leave an empty word between them, which wrap skips.
    std::vector<std::string> words(1);
    int depth = 0;
    for (const char c : text) {
        // Brackets have to balance: after a stray one depth stays off zero and later spaces no
        // longer split. Dots after a closing bracket stay with it, so '[ARGUMENT]...' is one word.
        depth += c == '[' ? 1 : c == ']' ? -1 : 0;
        if (c == ' ' && depth == 0)
            words.emplace_back();
        else
            words.back() += c;
    }
    return words;
}

// text wrapped at width, each line starting with indent (the first with first).
std::string wrap(const std::string& text, std::size_t width, const std::string& first, const std::string& indent)
{
    std::string out, line = first;
    // Tells a line that holds only its indent from one with words. The first word is thus placed
    // without a further space and never pushed down, however long it is, which also avoids lines
    // of bare indent.
    bool lineHasWord = false;
    for (const std::string& word : wordsOf(text)) {
        if (word.empty()) continue;
        // The 1 is the joining space. At width 80 a line of 74 takes a word of 5, making exactly
        // 80, while a word of 6 would make 81 and starts a new line.
        if (lineHasWord && line.size() + 1 + word.size() > width) {
            out += line + "\n";
            line = indent;
            lineHasWord = false;
        }
        line += (lineHasWord ? " " : "") + word;
        lineHasWord = true;
    }
    // The last line is still in line and always gets its newline, so even an empty text yields one
    // line.
    return out + line + "\n";
}

// Rows of two columns ("name\tmeaning" a line), the meanings wrapped beside the names.
std::string table(const std::string& rows, std::size_t width, std::size_t column)
{
    std::string out;
    std::size_t at = 0;
    while (at < rows.size()) {
        // Without a further newline end is npos, and npos - at is still more than what remains, so
        // substr takes the rest.
        const std::size_t end = rows.find('\n', at);
        const std::string row = rows.substr(at, end - at);
        at = end == std::string::npos ? rows.size() : end + 1;
        const std::size_t tab = row.find('\t');
        std::string name = "  " + row.substr(0, tab);
        const std::string meaning = tab == std::string::npos ? "" : row.substr(tab + 1);
        const std::string indent(column, ' ');
        // A narrow terminal gets the meaning below the name.
        const std::size_t room = width > column + 20 ? width : column + 20;
        // name already has its two leading spaces, and two more must separate it from the meaning.
        // With column 14, 'duplicates' makes 2 + 10 + 2 = 14 and just fits; with column 24,
        // '--keep RULE[,RULE...]' makes 25 and gets a line of its own, its meaning starting on the
        // next.
        if (name.size() + 2 > column) {
            out += name + "\n";
            name = indent;
        } else {
            name.append(column - name.size(), ' ');
        }
        // name is as wide as the indent by now, so the first line of the meaning lines up with the
        // ones below it.
        out += wrap(meaning, room, name, indent);
    }
    return out;
}

std::string paragraphs(const std::string& text, std::size_t width)
{
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        const std::size_t end = text.find("\n\n", at);
        out += wrap(text.substr(at, end - at), width, "", "");
        at = end == std::string::npos ? text.size() : end + 2;
        // wrap has ended the paragraph with a newline, so one more makes the blank line. None
        // follows the last paragraph.
        if (at < text.size()) out += "\n";
    }
    return out;
}

std::string optionName(const OptionSpec& o)
{
    std::string name = o.name;
    // The short form is put in front only of a name that starts with two dashes, as in '-h,
    // --help'.
    if (o.shortName && name.compare(0, 2, "--") == 0) name = std::string("-") + o.shortName + ", " + name;
    if (o.value) name += std::string(" ") + o.value + (o.manyValues ? "..." : "");
    return name;
}

}  // namespace

std::size_t helpWidth()
{
    const std::size_t columns = platform::outputConsoleColumns();
    return columns ? columns : 80;
}

std::string usageLine(const Command& command)
{
    std::string line = std::string("cedd-search ") + command.name + " " + command.operands;
    for (const OptionSpec& o : command.options) {
        line += " [";
        // An option whose name lacks the two dashes is shown by its short letter here, if it has
        // one.
        line += o.shortName && std::string(o.name).compare(0, 2, "--") != 0 ? std::string("-") + o.shortName : o.name;
        if (o.value) line += std::string(" ") + o.value + (o.manyValues ? "..." : "");
        // Dots after the bracket mean that the whole option may be repeated, as in '[--reference
        // PATH]...'; dots inside mean several values after one option, as in '[--from PART...]'.
        line += o.repeated && !o.manyValues ? "]..." : "]";
    }
    return line;
}

std::string programHelp(std::size_t width)
{
    std::string rows;
    // The list comes from commands(), so a command added there shows up here in the same place.
    for (const Command* c : commands()) rows += std::string(c->name) + "\t" + c->summary + "\n";
    return wrap("usage: cedd-search COMMAND [ARGUMENT]...", width, "", "  ") + "\n" +
           paragraphs(std::string("Indexes collections of ") + kFormatsRead +
                          " pictures with cedd's descriptor engine and finds similar pictures and duplicates in "
                          "them.",
                      width) +
           "\nCommands:\n" + table(rows, width, 14) + "\n" +
           paragraphs("'cedd-search help COMMAND' (or --help COMMAND, or 'cedd-search COMMAND --help') shows what a command does, "
                      "its options with their defaults, and examples. 'cedd-search --version' shows the "
                      "version.",
                      width) +
           "\nExit status (each command's help says what each means there):\n" + table(exitStatuses(nullptr), width, 8) + "\n" + paragraphs(kMessages, width);
}

std::string commandHelp(const Command& command, std::size_t width)
{
    std::string rows;
    for (const OptionSpec& o : command.options) {
        // Tab and newline are the separators table() splits at, so a newline within an option's
        // help or default would start a new row.
        rows += optionName(o) + "\t" + o.help;
        if (o.repeated) rows += "; may be given more than once";
        if (o.byDefault) rows += std::string(" (default: ") + o.byDefault + ")";
        rows += "\n";
    }
    // Added by hand because help is no entry of the option table: the parser reports it through a
    // flag of its own.
    rows += "-h, --help\tshow this help and exit\n";
    std::string examples;
    // Each example is wrapped by itself, which keeps one command a line. What runs over is
    // indented by six instead of two, so it does not look like another command.
    for (std::string text = command.examples; !text.empty();) {
        const std::size_t end = text.find('\n');
        examples += wrap(text.substr(0, end), width, "  ", "      ");
        text = end == std::string::npos ? "" : text.substr(end + 1);
    }
    // Further usage lines are indented by nine, two past 'usage: '.
    return wrap("usage: " + usageLine(command), width, "", "         ") + "\n" +
           paragraphs(command.description, width) + "\nOptions:\n" + table(rows, width, 24) +
           "\nExit status:\n" + table(exitStatuses(command.name), width, 8) + "\n" + paragraphs(kMessages, width) +
           "\nExamples:\n" + examples;
}

int usageError(const Command& command, const FrontEnd& frontEnd, const std::string& problem)
{
    // The usage line is left unwrapped here, whatever the terminal's width; only the help wraps
    // it.
    std::fprintf(frontEnd.err, "cedd-search %s: %s\nusage: %s\nsee cedd-search %s --help\n", command.name,
                 problem.c_str(), usageLine(command).c_str(), command.name);
    std::fflush(frontEnd.err);
    return collection::kExitRunError;
}

}  // namespace frontend
