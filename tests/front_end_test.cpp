// cedd-search's front end: the one parser's forms and refusals, help for every command, and the
// safe defaults that keep a user's files (merge's OUT, an INDEX given in the wrong place).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "collection/index_file.h"
#include "main/search/subcommands.h"
#include "support/bmp_writer.h"
#include "support/run_capture.h"
#include "support/search_run.h"

using namespace frontend;

namespace {

// Fills kTry's handler slot. The parser tests call parseArguments themselves and read what it made
// of the words, so this return value plays no part in their results.
int dummyRun(const Parsed&, const FrontEnd&) { return 0; }

// The two numbers are the fewest and the most operands: none is refused, and with "a b c d" the
// refusal names 'd', the fourth. The options cover the shapes the parser tells apart: with and
// without a short letter (0 for none), repeatable (the final true), and a flag, which has nullptr
// where the others name their value. "A B..." and "N" are quoted in the refusals expected below,
// so changing them here changes those texts.
const Command kTry = {
    "try",
    "A B...",
    1,
    3,
    "a command for the parser's tests",
    "",
    {
        {"--count", 'c', "N", "a number", "1"},
        {"--memory", 0, "BYTES", "bytes", "2G"},
        {"--name", 'n', "TEXT", "repeated", nullptr, true},
        {"--flag", 'f', nullptr, "a flag", nullptr},
    },
    "",
    dummyRun,
};

// What the parser made of the words: the operands, then each option as name=value.
std::string parsedAs(const std::vector<std::string>& words)
{
    Parsed parsed;
    std::string problem;
    bool help = false;
    // The return value is looked at before help, so "help" comes out only when parsing succeeded.
    // The row {"--bad", "-h"} thus shows that a help word later on the line outweighs an unknown
    // option before it.
    if (!parseArguments(kTry, words, parsed, problem, help)) return "refused: " + problem;
    if (help) return "help";
    std::string text;
    // The brackets keep operand boundaries visible: "-" comes out as [-], and words after "--" as
    // operands even when they look like options.
    for (const std::string& o : parsed.operands) text += "[" + o + "]";
    // Options come out in the order given and under their long name, so "-c5" and "--count=5" both
    // read --count=5. A flag has an empty value and ends in "=".
    for (const Parsed::Given& g : parsed.given) text += std::string(" ") + g.option->name + "=" + g.value;
    return text;
}

TEST(FrontEnd, ParserFormsAndRefusals)
{
    // The parser settles only the form of the words. "--count=" counts as a value that was given
    // and is empty, and "-5" is taken as it stands; whether a value is a number in range is
    // decided later, when it is read. "-f" takes no word after it, so b in "a -f b" stays an
    // operand.
    const struct {
        std::vector<std::string> words;
        const char* gives;
    } kCases[] = {
        {{"a", "--count", "5"}, "[a] --count=5"},
        {{"a", "--count=5"}, "[a] --count=5"},
        {{"--count=", "a"}, "[a] --count="},
        {{"-c5", "a"}, "[a] --count=5"},
        {{"-c", "5", "a"}, "[a] --count=5"},
        {{"a", "-f", "b"}, "[a][b] --flag="},
        {{"-n", "x", "a", "--name=y"}, "[a] --name=x --name=y"},
        {{"-", "a"}, "[-][a]"},
        {{"a", "--", "-c", "--flag"}, "[a][-c][--flag]"},
        {{"a", "--count", "-5"}, "[a] --count=-5"},   // a value may start with '-'
        {{"a", "--help", "--bad"}, "help"},
        {{"--bad", "-h"}, "help"},
        {{"a", "--", "--help"}, "[a][--help]"},
        {{}, "refused: A B... expected, none given"},
        {{"a", "b", "c", "d"}, "refused: unexpected operand 'd' (A B... expected)"},
        {{"a", "--bad"}, "refused: unknown option '--bad' (write ./--bad for a file of that name)"},
        {{"a", "-x"}, "refused: unknown option '-x' (write ./-x for a file of that name)"},
        {{"a", "--cou", "5"}, "refused: unknown option '--cou' (write ./--cou for a file of that name)"},
        {{"a", "--count"}, "refused: --count needs a value (N)"},
        {{"a", "-c"}, "refused: --count needs a value (N)"},
        {{"a", "--flag=yes"}, "refused: --flag takes no value"},
        {{"a", "-fx"}, "refused: -f takes no value"},
        {{"a", "-c", "1", "--count=2"}, "refused: --count is given more than once"},
    };
    for (const auto& c : kCases) {
        std::string shown;
        // The quotes show where each word begins and ends when a case fails, which matters for
        // words that hold spaces or nothing.
        for (const std::string& w : c.words) shown += "'" + w + "' ";
        SCOPED_TRACE(shown);
        EXPECT_EQ(parsedAs(c.words), c.gives);
    }
}

TEST(FrontEnd, NumbersAreCheckedWholeAndNamedWithTheTextGiven)
{
    // For a refused value, gives is the fallback that the test passes when it reads the option: 1
    // for --count and 9 for --memory. Units are powers of 1024 in either case, with or without "B"
    // or "iB": 3KiB is 3 << 10 = 3072 and 2g is 2 << 30 = 2147483648, which needs the 64-bit cast.
    // The longest --count value and 99999999999T both exceed 64 bits and must be refused, not
    // wrapped round.
    const struct {
        const char* option;
        const char* value;
        std::uint64_t gives;
        const char* problem;
    } kCases[] = {
        {"--count", "7", 7, ""},
        {"--count", "100", 100, ""},
        {"--count", "0", 1, "--count takes a whole number from 1 to 100, not '0'"},
        {"--count", "101", 1, "--count takes a whole number from 1 to 100, not '101'"},
        {"--count", "5x", 1, "--count takes a whole number from 1 to 100, not '5x'"},
        {"--count", " 5", 1, "--count takes a whole number from 1 to 100, not ' 5'"},
        {"--count", "+5", 1, "--count takes a whole number from 1 to 100, not '+5'"},
        {"--count", "99999999999999999999", 1, "--count takes a whole number from 1 to 100, not '99999999999999999999'"},
        {"--memory", "512", 512, ""},
        {"--memory", "16M", 16u << 20, ""},
        {"--memory", "2g", std::uint64_t(2) << 30, ""},
        {"--memory", "3KiB", 3u << 10, ""},
        {"--memory", "1MB", 1u << 20, ""},
        {"--memory", "0", 9, "--memory takes a number of bytes of at least 1 (K, M, G or T may follow), not '0'"},
        {"--memory", "1X", 9, "--memory takes a number of bytes of at least 1 (K, M, G or T may follow), not '1X'"},
        {"--memory", "M", 9, "--memory takes a number of bytes of at least 1 (K, M, G or T may follow), not 'M'"},
        {"--memory", "99999999999T", 9,
         "--memory takes a number of bytes of at least 1 (K, M, G or T may follow), not '99999999999T'"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(std::string(c.option) + " " + c.value);
        Parsed parsed;
        std::string problem;
        bool help = false;
        // Joined with "=" into one word, the value reaches the option whole, leading space or sign
        // included. Parsing must succeed even for the bad values, since they are refused only when
        // the option is read.
        ASSERT_TRUE(parseArguments(kTry, {"a", std::string(c.option) + "=" + c.value}, parsed, problem, help));
        // The arguments of number are the option, the lowest and highest value allowed, and the
        // fallback; bytes takes just the option and the fallback.
        const std::uint64_t got = std::string(c.option) == "--count" ? parsed.number("--count", 1, 100, 1)
                                                                      : parsed.bytes("--memory", 9);
        EXPECT_EQ(got, c.gives);
        // Reading the value above is what records the problem, so this check has to come after it.
        // Each row has its own Parsed, so one row's problem cannot show up in the next.
        EXPECT_EQ(parsed.problem(), c.problem);
    }
}

// Every file below dir, so that a test can tell that a run made or changed none.
std::string listing(const std::string& dir)
{
    // Each entry is a path and a size, with 0 for a directory, so two listings differ when
    // something was made, removed or resized. Files named out.txt or err.txt are left out at any
    // depth. Where equal size is not proof enough, the tests compare the contents with readText.
    std::string all;
    for (const auto& e : std::filesystem::recursive_directory_iterator(dir))
        if (e.path().filename() != "out.txt" && e.path().filename() != "err.txt")
            all += e.path().string() + " " + std::to_string(e.is_regular_file() ? e.file_size() : 0) + "\n";
    return all;
}

// The help test and the README test both walk this list, so a new command is covered by them once
// it is named here.
const char* const kCommandNames[] = {"index", "import", "verify", "merge", "query", "duplicates", "export", "resolve", "undo", "serve"};

TEST(FrontEnd, HelpForEveryCommandOnStandardOutputTouchingNoFile)
{
    const TempDir work;
    writeFile(work.file("a.bmp"), makeBmp(80, 80, positionPixel));
    std::filesystem::create_directory(work.file("photos"));
    // Taken after the picture and the folder are made, so that any difference at the end comes
    // from the runs.
    const std::string before = listing(work.path);

    for (const char* program : {"help", "--help", "-h"}) {
        SCOPED_TRACE(program);
        const SearchRun r = runSearch(work, program);
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, "");
        // rfind with position 0 can match only at the very start of the text, so this asks whether
        // the output begins with the usage line.
        EXPECT_EQ(r.out.rfind("usage: cedd-search COMMAND [ARGUMENT]...\n", 0), 0u) << r.out;
        // The line break, the two spaces and the space after the name tie the match to a line of
        // the command list; the same word in running prose would not do.
        for (const char* name : kCommandNames) EXPECT_NE(r.out.find(std::string("\n  ") + name + " "), std::string::npos) << name;
    }
    for (const char* name : kCommandNames) {
        const std::string n = name;
        // Help wins over everything else on the line: it never runs the command.
        for (const std::string& args : {"help " + n, n + " --help", n + " -h", n + " photos a.bmp --help",
                                        n + " a.bmp photos -h --bad", n + " -k -h"}) {
            // The lines mix real operands, operands in the wrong order, an unknown option and "-k"
            // with no number after it. Each would run the command or be refused if the help word
            // did not win.
            SCOPED_TRACE(args);
            const SearchRun r = runSearch(work, args);
            EXPECT_EQ(r.status, 0);
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(r.out.rfind("usage: cedd-search " + n + " ", 0), 0u) << r.out;
            for (const char* part : {"\nOptions:\n", "\n  -h, --help ", "\nExit status:\n  0 ", "\nExamples:\n  cedd-search " })
                EXPECT_NE(r.out.find(part), std::string::npos) << part;
            // Off a terminal the text is wrapped at 80 columns.
            std::size_t longest = 0;
            // Walks the text line by line; end - at is the line's length without its line break,
            // so a line of exactly 80 characters passes.
            for (std::size_t at = 0, end; at < r.out.size(); at = end + 1) {
                end = r.out.find('\n', at);
                longest = std::max(longest, end - at);
            }
            EXPECT_LE(longest, 80u);
        }
    }
    // Some of the lines above name the real photos folder and picture, so an unchanged listing
    // shows that no command ran on them.
    EXPECT_EQ(listing(work.path), before);
}

// help, --help and -h are one word: alone the program's help, with one COMMAND its help, with
// anything more a usage error.
TEST(FrontEnd, TheHelpWordsFollowOneRule)
{
    const TempDir work;
    const std::string program = runSearch(work, "help").out, index = runSearch(work, "help index").out;
    // The rows below compare with this text, so the test stops here if it is not the help of
    // index; otherwise they could agree with a wrong answer.
    ASSERT_EQ(index.rfind("usage: cedd-search index ", 0), 0u) << index;
    // An error names the help word as it was typed, "-h takes at most one COMMAND" for -h. A help
    // word in first place is stricter than one after a command: "--help index --bad" is refused,
    // while "index --help --bad" would print the help.
    const struct {
        const char* args;
        int status;
        // A reference, so the rows share the two texts fetched above, which must outlive the
        // table. Where a row gives "", the temporary string bound here lives as long as the table,
        // because the table is initialised with braces.
        const std::string& out;
        const char* err;
    } kCases[] = {
        {"-h", 0, program, ""},
        {"--help", 0, program, ""},
        {"-h index", 0, index, ""},
        {"--help index", 0, index, ""},
        {"-h extra", 2, "", "cedd-search: unknown command extra\nsee cedd-search --help\n"},
        {"help extra", 2, "", "cedd-search: unknown command extra\nsee cedd-search --help\n"},
        {"help index extra", 2, "", "cedd-search: help takes at most one COMMAND\nsee cedd-search --help\n"},
        {"-h index extra", 2, "", "cedd-search: -h takes at most one COMMAND\nsee cedd-search --help\n"},
        {"--help index --bad", 2, "", "cedd-search: --help takes at most one COMMAND\nsee cedd-search --help\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args);
        const SearchRun r = runSearch(work, c.args);
        EXPECT_EQ(r.status, c.status);
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

namespace {

// Help text read as one line, its runs of spaces as one, so that a phrase wrapped across lines
// is found.
std::string oneLine(const std::string& text)
{
    // A line break counts as a space, and a space is dropped when the last character kept is one
    // too: "log\n      marks" becomes "log marks". A single leading space stays.
    std::string line;
    for (const char ch : text) {
        const char c = ch == '\n' ? ' ' : ch;
        if (c != ' ' || line.empty() || line.back() != ' ') line += c;
    }
    return line;
}

// The statuses in a help text's "Exit status:" block, and the block itself.
std::string exitBlock(const std::string& help)
{
    // The search begins at the line break before the heading, so "Exit status" must open a line.
    // The length reaches up to and including the first of the two line breaks that end the block:
    // with at = 100 and the empty line found at 300, it takes the 200 characters from 101 to 300.
    // If no empty line follows, substr stops at the end of the text.
    const std::size_t at = help.find("\nExit status");
    if (at == std::string::npos) return "";
    return help.substr(at + 1, help.find("\n\n", at + 1) - at);
}

// A status line has exactly two spaces and then a digit; a continuation line is indented further,
// so its third character is a space and it is passed over. From "  130   text" the next space is
// at 5, which gives the 3 characters "130".
std::string statusesIn(const std::string& block)
{
    std::string statuses;
    std::istringstream lines(block);
    // The cast is needed because isdigit is undefined for a negative char, which a byte outside
    // ASCII can be. The size is tested first, so line[2] is not read on a short line.
    for (std::string line; std::getline(lines, line);)
        if (line.size() > 2 && line.compare(0, 2, "  ") == 0 && std::isdigit(static_cast<unsigned char>(line[2])))
            statuses += (statuses.empty() ? "" : " ") + line.substr(2, line.find(' ', 2) - 2);
    return statuses;
}

}  // namespace

// Each command's help lists the statuses that command can give, each with what it means
// there: a server's normal stop is 0, resolve keeps what its log marks done, verify's 2 is
// also a damaged index.
TEST(FrontEnd, EachCommandsHelpListsItsOwnExitStatuses)
{
    const TempDir work;
    // Statuses are compared as one string, so a missing one, an extra one or a changed order
    // fails. The phrases may be wrapped in the help, or hold runs of spaces, since both sides go
    // through oneLine.
    const struct {
        const char* command;
        const char* statuses;
        std::vector<const char*> says;   // in the block, in this order
    } kCases[] = {
        {"index", "0 1 2 130 143", {"some files failed", "INDEX was not changed", "INDEX.journal"}},
        {"import", "0 1 2 130 143", {"lines were malformed", "INDEX was not changed", "INDEX unchanged"}},
        {"verify", "0 2 130 143", {"INDEX is intact", "INDEX is damaged"}},
        {"merge", "0 2 130 143", {"OUT was not changed", "OUT unchanged"}},
        {"query", "0 1 2 130 143", {"some queries could not be answered"}},
        {"duplicates", "0 2 130 143", {"no PLAN was written"}},
        {"export", "0 2 130 143", {"OUT.npy and OUT.txt are as they were"}},
        {"resolve", "0 1 2 130 143",
         {"some members were skipped", "a dry run changed nothing; an applied run keeps the actions its log marks",
          "SIGINT (Ctrl-C): an applied run keeps the actions its log"}},
        {"undo", "0 1 2 130 143", {"some actions could not be put back", "marked undone in LOG", "puts back the rest"}},
        {"serve", "0 2", {"0     stopped by SIGINT (Ctrl-C) or SIGTERM", "the server did not start"}},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.command);
        const std::string block = exitBlock(runSearch(work, std::string("help ") + c.command).out);
        EXPECT_EQ(block.rfind("Exit status:\n", 0), 0u) << block;
        EXPECT_EQ(statusesIn(block), c.statuses) << block;
        const std::string text = oneLine(block);
        std::size_t from = 0;
        for (const char* phrase : c.says) {
            const std::size_t found = text.find(oneLine(phrase), from);
            EXPECT_NE(found, std::string::npos) << phrase << "\n" << block;
            // The next phrase is looked for from here on, which enforces the order. After a phrase
            // that is missing, from stays where it was, so the remaining ones are still checked.
            if (found != std::string::npos) from = found;
        }
    }
    // The program's help gives each status's meaning for every command.
    EXPECT_EQ(statusesIn(exitBlock(runSearch(work, "help").out)), "0 1 2 130 143");
}

// The program's help names every format index reads; duplicates' help names the columns its
// pair lines have and the columns of its group lines.
TEST(FrontEnd, TheHelpNamesTheFormatsAndTheColumnsPrinted)
{
    const TempDir work;
    const std::string flat = oneLine(runSearch(work, "help").out);
    // The comma after JPEG matters: without it, "JPEG XL" would satisfy the search on its own.
    for (const char* format : {"JPEG,", "PNG", "BMP", "WebP", "TIFF", "GIF", "HEIF/HEIC", "AVIF", "JPEG XL"})
        EXPECT_NE(flat.find(format), std::string::npos) << format;

    std::filesystem::create_directory(work.file("p"));
    // Two pictures with the same bytes give one pair with a known result: score 1.000000, class
    // same-bytes, exchange none.
    writeFile(work.file("p/a.bmp"), makeBmp(80, 80, positionPixel));
    writeFile(work.file("p/b.bmp"), makeBmp(80, 80, positionPixel));
    ASSERT_EQ(runSearch(work, "index p.idx p").status, 0);
    const SearchRun pairs = runSearch(work, "duplicates p.idx");
    ASSERT_EQ(pairs.status, 0) << pairs.err;
    const std::string help = runSearch(work, "help duplicates").out, text = oneLine(help);
    const std::string columns = "SCORE<TAB>PATH_A<TAB>PATH_B<TAB>CLASS<TAB>EXCHANGE";
    // The comma after the last column shows that the help's list of columns ends with EXCHANGE.
    ASSERT_NE(text.find(columns + ","), std::string::npos) << help;
    // The hits carry full paths although index was given the relative folder p.
    EXPECT_EQ(pairs.out, "1.000000\t" + work.path + "/p/a.bmp\t" + work.path + "/p/b.bmp\tsame-bytes\tnone\n");
    for (const char* phrase : {"keep or remove, its score against the keeper, its class and exchange (- for the keeper), "
                               "width x height, size, modification date (UTC) and its paths",
                               "a file under a --reference folder is never remove"})
        EXPECT_NE(text.find(phrase), std::string::npos) << phrase;
    // What those words describe, as printed (the modification date aside).
    const SearchRun groups = runSearch(work, "duplicates p.idx --groups");
    ASSERT_EQ(groups.status, 0) << groups.err;
    std::string shown;
    std::istringstream lines(groups.out);
    for (std::string line; std::getline(lines, line);) {
        // The size column, 54 header bytes + 80 x 80 x 3 = 19254, serves as the anchor, and the
        // date is the first column from there that starts with 2. The 20 characters skipped are
        // the tab and 19 characters of date and time. The "# GROUP" line has no such column, both
        // searches give npos, and it is kept whole.
        const std::size_t date = line.find("\t2", line.find("\t19254\t"));
        shown += (date == std::string::npos ? line : line.substr(0, date) + "\tDATE" + line.substr(date + 20)) + "\n";
    }
    EXPECT_EQ(shown, "# GROUP 1 (2 files)\nkeep\t-\t-\t-\t80x80\t19254\tDATE\t" + work.path +
                         "/p/a.bmp\nremove\t1.000000\tsame-bytes\tnone\t80x80\t19254\tDATE\t" + work.path +
                         "/p/b.bmp\n");
    // The one member to act on is the copy marked remove; the keeper is not counted.
    const SearchRun plan = runSearch(work, "duplicates p.idx --groups --plan plan");
    EXPECT_EQ(plan.status, 0) << plan.err;
    EXPECT_EQ(plan.out, "Plan plan: 1 group, 1 member to act on\n");
}

// The README shows `cedd-search help` and each command's usage, options and exit statuses as
// the program prints them, so that the two cannot drift apart.
TEST(FrontEnd, TheReadmeShowsTheHelpAsPrinted)
{
    const TempDir work;
    const std::string readme = readText(CEDD_README);
    const SearchRun program = runSearch(work, "help");
    ASSERT_EQ(program.status, 0);
    // With the code fences on both sides, the README must show the whole text and nothing more
    // within that block.
    EXPECT_NE(readme.find("```\n" + program.out + "```\n"), std::string::npos) << program.out;
    for (const char* name : kCommandNames) {
        SCOPED_TRACE(name);
        const std::string help = runSearch(work, std::string("help ") + name).out;
        // The usage (up to the first empty line), the options (from "Options:" to the next) and
        // the exit statuses.
        const std::string usage = help.substr(0, help.find("\n\n") + 1);
        // The + 1 steps over the line break that ties "Options:" to the start of a line.
        const std::size_t options = help.find("\nOptions:\n") + 1;
        // Each of the three parts ends with a single line break and the empty lines between them
        // are left out, so the README must show them directly one after another. Description and
        // examples are not compared.
        const std::string block =
            usage + help.substr(options, help.find("\n\n", options) + 1 - options) + exitBlock(help);
        EXPECT_NE(readme.find(block), std::string::npos) << block;
    }
}

TEST(FrontEnd, ErrorsNameTheCommandsHelp)
{
    const TempDir work;
    // After a known command the error has three lines: the problem, the command's usage on one
    // line, and where its help is. With no command or an unknown one there is no usage to show,
    // and the last line points to the program's help.
    const struct {
        const char* args;
        const char* err;
    } kCases[] = {
        {"query x", "cedd-search query: INDEX QUERY... expected, 1 given\nusage: cedd-search query INDEX QUERY... "
                    "[-k K] [--turned] [--min T] [--format FORMAT] [--memory BYTES]\nsee cedd-search query --help\n"},
        {"export a.idx b c", "cedd-search export: unexpected operand 'c' (INDEX OUT expected)\nusage: cedd-search "
                             "export INDEX OUT\nsee cedd-search export --help\n"},
        {"merge --replace=yes a b", "cedd-search merge: --replace takes no value\nusage: cedd-search merge OUT "
                                    "INDEX... [--replace] [--memory BYTES]\nsee cedd-search merge --help\n"},
        {"verify", "cedd-search verify: INDEX expected, none given\nusage: cedd-search verify INDEX\nsee "
                   "cedd-search verify --help\n"},
        {"", "cedd-search: a command is needed\nsee cedd-search --help\n"},
        {"find x", "cedd-search: unknown command find\nsee cedd-search --help\n"},
        {"help find", "cedd-search: unknown command find\nsee cedd-search --help\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args);
        const SearchRun r = runSearch(work, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, c.err);
    }
    // The folder started out empty, so none of the refused runs may have left a file in it, not
    // even the index or OUT it was given.
    EXPECT_EQ(listing(work.path), "");
}

TEST(FrontEnd, MergeRefusesAnOutThatIsNoneOfItsInputs)
{
    const TempDir work;
    std::filesystem::create_directory(work.file("p"));
    std::filesystem::create_directory(work.file("q"));
    writeFile(work.file("p/a.bmp"), makeBmp(80, 80, positionPixel));
    writeFile(work.file("q/b.bmp"), makeBmp(96, 80, positionPixel));
    ASSERT_EQ(runSearch(work, "index p.idx p").status, 0);
    ASSERT_EQ(runSearch(work, "index q.idx q").status, 0);
    // m.idx begins as a copy of p.idx's single entry. The counts at the end depend on that: adding
    // q.idx gives 1 + 1 = 2, and replacing with q.idx alone gives 1.
    ASSERT_EQ(runSearch(work, "merge m.idx p.idx").status, 0);
    writeFile(work.file("a.jpg"), {0xff, 0xd8, 0xff, 0xe0});
    // Contents are kept, not sizes, so that a rewrite to the same length would be noticed too.
    const std::string p = readText(work.file("p.idx")), m = readText(work.file("m.idx"));

    // Refused: nothing changed, and no lock made beside a file that is no index.
    const struct {
        // The first two rows show that without --replace any existing OUT is refused, index or
        // not. The last two show that --replace goes no further than indexes: a picture or a
        // folder is still refused.
        const char* args;
        const char* err;
    } kRefused[] = {
        {"merge m.idx q.idx", "m.idx: OUT exists and is not one of the inputs: name it among them to add to it, "
                              "or give --replace; nothing was changed\n"},
        {"merge a.jpg q.idx", "a.jpg: OUT exists and is not one of the inputs: name it among them to add to it, "
                              "or give --replace; nothing was changed\n"},
        {"merge --replace a.jpg q.idx", "a.jpg: exists and is not an index, which no index replaces (the index "
                                        "comes first among the operands); nothing was changed\n"},
        {"merge --replace p q.idx", "p: a directory, not an index (the index comes first among the operands); "
                                    "nothing was changed\n"},
    };
    for (const auto& c : kRefused) {
        SCOPED_TRACE(c.args);
        const SearchRun r = runSearch(work, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(readText(work.file("m.idx")), m);
        EXPECT_EQ(readText(work.file("a.jpg")), std::string("\xff\xd8\xff\xe0"));
        // A lock is named after OUT with ".lock" added. The test asks only about the picture and
        // the folder, the two that are not indexes.
        EXPECT_FALSE(std::filesystem::exists(work.file("a.jpg.lock")));
        EXPECT_FALSE(std::filesystem::exists(work.file("p.lock")));
    }
    // Named among the inputs, under any spelling, it is added to; --replace replaces an index.
    const SearchRun added = runSearch(work, "merge m.idx q.idx ./m.idx");
    EXPECT_EQ(added.status, 0) << added.err;
    EXPECT_EQ(added.err, "Merged: 2 entries from 2 indexes, 0 held by more than one input\n");
    // m.idx holds two entries by now, so a count of 1 shows that the old ones were dropped and not
    // merged in.
    const SearchRun replaced = runSearch(work, "merge --replace m.idx q.idx");
    EXPECT_EQ(replaced.status, 0) << replaced.err;
    EXPECT_EQ(replaced.err, "Merged: 1 entry from 1 index, 0 held by more than one input\n");
    // p.idx was only ever read, as the source of the first merge, and must be as it was after all
    // the runs.
    EXPECT_EQ(readText(work.file("p.idx")), p);
}

TEST(FrontEnd, AnIndexArgumentThatIsNoIndexIsRefusedBeforeAnythingIsMade)
{
    const TempDir work;
    std::filesystem::create_directory(work.file("photos"));
    writeFile(work.file("photos/a.bmp"), makeBmp(80, 80, positionPixel));
    writeFile(work.file("notes.txt"), {'h', 'i', '\n'});
    // An empty file that exists counts as no index and is refused; it is not taken for a new index
    // to fill.
    writeFile(work.file("empty.idx"), {});
    const std::string before = listing(work.path);
    const std::string notIndex =
        ": exists and is not an index, which no index replaces (the index comes first among the operands); "
        "nothing was changed\n";
    // Most rows put something else where INDEX belongs, as when the operands are swapped. In the
    // last one INDEX is fine but no PATH exists, so new.idx must not be made.
    const struct {
        const char* args;
        std::string err;
    } kCases[] = {
        {"index photos photos.idx",
         "photos: a directory, not an index (the index comes first among the operands); nothing was changed\n"},
        {"index photos/a.bmp photos", "photos/a.bmp" + notIndex},
        {"index empty.idx photos", "empty.idx" + notIndex},
        {"import notes.txt notes.txt", "notes.txt" + notIndex},
        {"index new.idx nosuchdir other",
         "nosuchdir: No such file or directory\nother: No such file or directory\n"
         "cedd-search: none of the PATHs exists; new.idx was not changed\n"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args);
        const SearchRun r = runSearch(work, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, c.err);
        // This listing includes locks, so a refused run may not leave even a lock file behind.
        EXPECT_EQ(listing(work.path), before);
    }
    // One missing PATH among others is reported, and the others are indexed.
    const SearchRun some = runSearch(work, "index new.idx nosuchdir photos");
    EXPECT_EQ(some.status, 1);
    EXPECT_EQ(some.err, "nosuchdir: No such file or directory\n"
                        "Images: 1 new, 0 updated, 0 unchanged, 0 removed, 0 skipped, 1 failed, 0 other files\n");
}

TEST(FrontEnd, ExportOutWithEitherEndingNamesThePair)
{
    const TempDir work;
    std::filesystem::create_directory(work.file("photos"));
    writeFile(work.file("photos/a.bmp"), makeBmp(80, 80, positionPixel));
    ASSERT_EQ(runSearch(work, "index i.idx photos").status, 0);
    // The three spellings must all give the pair x.npy and x.txt: an ending already there is taken
    // off before both are added.
    for (const char* out : {"x", "x.npy", "x.txt"}) {
        SCOPED_TRACE(out);
        // The pair from the previous round is removed, so that its presence below proves this run
        // wrote it. On the first round there is nothing to remove, which is no error.
        std::filesystem::remove(work.file("x.npy"));
        std::filesystem::remove(work.file("x.txt"));
        const SearchRun r = runSearch(work, std::string("export i.idx ") + out);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(std::filesystem::exists(work.file("x.npy")));
        EXPECT_NE(readText(work.file("x.txt")).find("a.bmp\n"), std::string::npos);
        // These names would appear if an ending were added to OUT as given: "x.npy" would become
        // x.npy.npy, and "x.txt" would become x.txt.npy.
        EXPECT_FALSE(std::filesystem::exists(work.file("x.npy.npy")));
        EXPECT_FALSE(std::filesystem::exists(work.file("x.txt.txt")));
        EXPECT_FALSE(std::filesystem::exists(work.file("x.txt.npy")));
    }
}

}  // namespace

// --memory reads alike in every command that takes it, and a budget too small for what a
// command must hold ends it before it changes anything; what is left of a query's budget
// decodes its pictures, and one that does not fit goes unanswered beside the others.
TEST(FrontEnd, MemoryMeansTheSameInEveryCommandAndTooLittleChangesNothing)
{
    const TempDir work;
    std::filesystem::create_directory(work.file("photos"));
    writeFile(work.file("photos/a.bmp"), makeBmp(160, 160, positionPixel));
    ASSERT_EQ(runSearch(work, "index i.idx photos").status, 0);
    // An import line here is 144 levels, an arrow and a path. d.txt has two of them, which lets
    // the import below run out of budget at the first line, d.txt:1.
    const std::string levels(144, '1');
    const std::string lines = levels + " -> a.bmp\n" + levels + " -> b.bmp\n";
    writeFile(work.file("d.txt"), std::vector<unsigned char>(lines.begin(), lines.end()));
    // The locks a refused run took stay, as every run's do.
    const auto files = [&] {
        std::string kept, line;
        std::istringstream all(listing(work.path));
        while (std::getline(all, line))
            if (line.find(".lock ") == std::string::npos) kept += line + "\n";
        return kept;
    };
    const std::string before = files();
    for (const char* command : {"index new.idx photos", "query i.idx @photos/a.bmp", "duplicates i.idx",
                                "import new.idx d.txt", "merge new.idx i.idx"}) {
        SCOPED_TRACE(command);
        const std::string name = std::string(command).substr(0, std::string(command).find(' '));
        const SearchRun r = runSearch(work, std::string(command) + " --memory 2X");
        EXPECT_EQ(r.status, 2);
        // Only the first line is compared, because the command's usage, different for each,
        // follows it.
        EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
                  "cedd-search " + name +
                      ": --memory takes a number of bytes of at least 1 (K, M, G or T may follow), not '2X'");
        EXPECT_EQ(files(), before);
    }
    // The two imports fail at different points: with 1K the empty index is already too much at
    // about 1 MiB, while 1M is refused only when the first entry brings the need to about 2 MiB.
    // The last three texts stop before the part of the message that is not compared.
    const struct {
        const char* args;
        std::string err;   // its first line, up to the end given
    } kTooLittle[] = {
        {"import new.idx d.txt --memory 1K",
         "cedd-search: --memory 1024 bytes is too little for the import (0 entries in the index: about 1 MiB); "
         "new.idx was not changed\n"},
        {"import new.idx d.txt --memory 1M",
         "cedd-search: --memory 1 MiB is too little for the import (1 entry at d.txt:1: about 2 MiB); new.idx was "
         "not changed\n"},
        {"merge new.idx i.idx --memory 1K",
         "cedd-search: --memory 1024 bytes is too little to merge 1 entry (about 2 MiB); new.idx was not changed\n"},
        {"query i.idx @photos/a.bmp --memory 1", "cedd-search: --memory 1 byte is too little for the hits of 1 query ("},
        {"index new.idx photos --memory 1K", "cedd-search: --memory 1024 bytes is too little beside what this run holds"},
        {"duplicates i.idx --memory 1K", "cedd-search: i.idx: --memory 1024 bytes is too little for 1 entry"},
    };
    for (const auto& c : kTooLittle) {
        SCOPED_TRACE(c.args);
        const SearchRun r = runSearch(work, c.args);
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err.substr(0, c.err.size()), c.err);
        EXPECT_EQ(files(), before);
    }
    // The picture needs more than a kilobyte to decode; the entry's own levels are answered.
    const SearchRun q = runSearch(work, "query i.idx photos/a.bmp @photos/a.bmp --memory 4K");
    EXPECT_EQ(q.status, 1);
    // What is left for decoding is 4K less the hits each scan thread keeps, so it depends on the cores.
    const std::string head = "cedd-search: photos/a.bmp: needs 2 MiB to decode, more than --memory allows (";
    ASSERT_EQ(q.err.substr(0, head.size()), head) << q.err;
    const std::string rest = q.err.substr(head.size());
    const size_t digits = rest.find_first_not_of("0123456789");
    // stoul below throws when there is no digit to read, so the test ends here with the message
    // shown instead.
    ASSERT_NE(digits, 0u) << q.err;
    EXPECT_EQ(rest.substr(digits), " bytes)\n") << q.err;
    const unsigned long left = std::stoul(rest.substr(0, digits));
    // Strictly between 0 and 4096: the hits have taken part of the budget, but not all of it.
    EXPECT_GT(left, 0u);
    EXPECT_LT(left, 4096u);
    // The output opens with the second query, so the one that went unanswered prints no heading of
    // its own.
    EXPECT_EQ(q.out.substr(0, q.out.find('\n')), "# @photos/a.bmp");
    const SearchRun fits = runSearch(work, "query i.idx photos/a.bmp --memory 64M");
    EXPECT_EQ(fits.status, 0) << fits.err;
    EXPECT_EQ(fits.out, "# photos/a.bmp\n1.000000\t" + work.file("photos/a.bmp") + "\n");
    // Queries only read, so the files are the same after those that were answered as well.
    EXPECT_EQ(files(), before);
}
