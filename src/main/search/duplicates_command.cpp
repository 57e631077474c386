// cedd-search duplicates: words in, search::runDuplicates, its pairs or groups out as lines.
#include <cstdlib>

#include "actions/plan.h"
#include "collection/walk.h"
#include "console/console.h"
#include "search/pair_class.h"
#include "main/search/search_output.h"
#include "search/record_format.h"

namespace frontend {

namespace {
// Declared ahead because the table entry below needs its address, while the definition in turn
// names kDuplicatesCommand for its usage errors.
int duplicatesCommand(const Parsed& args, const FrontEnd& frontEnd);
}

// A const object at namespace scope is private to its source file unless declared extern; without
// the word, the table in command_table.cpp could not link to this entry.
extern const Command kDuplicatesCommand = {
    "duplicates",
    "INDEX",
    1,
    1,
    "list the pairs (or groups) of pictures at least as alike as a threshold",
    "Prints every pair of entries of INDEX whose score is at least T as "
    "SCORE<TAB>PATH_A<TAB>PATH_B<TAB>CLASS<TAB>EXCHANGE, highest first (then in byte order of the paths): "
    "CLASS is same-file, same-bytes, same-picture or similar, EXCHANGE none, or with --turned turned, "
    "mirrored or turned+mirrored. With --groups it prints the connected groups of those pairs instead, each "
    "as # GROUP N (M files) and a line per member: keep or remove, its score against the keeper, its class "
    "and exchange (- for the keeper), width x height, size, modification date (UTC) and its paths, the "
    "keeper first. The keeper is chosen by --keep (by default the file under a --reference folder, then the "
    "most pixels, the largest file, the first path); a file under a --reference folder is never remove, "
    "and pairs and groups only of such files are not listed. The whole index is checked first. Entries "
    "with identical levels are found once as a set, and pairs beyond --memory wait in scratch files that "
    "no run leaves behind.\n\n"
    "A search can be split into N parts run anywhere (--part I/N, each written to standard output) and "
    "joined with --from into exactly the output of one run.",
    {
        {"--min", 0, "T", "the least score of a pair, an exact decimal above 0 and at most 1", "0.95"},
        {"--groups", 0, nullptr, "print the groups of alike pictures instead of the pairs", nullptr},
        {"--turned", 0, nullptr,
         "also find copies turned by 90 or 270 degrees or mirrored, which a pair's EXCHANGE names",
         nullptr},
        {"--memory", 0, "BYTES",
         "the most heap the search allocates (K, M, G suffixes): about 77 bytes an entry for the search, the "
         "rest for pairs before they go to scratch files; not the mapped index",
         "2G"},
        {"--temp", 0, "DIR", "where scratch files go", "$TMPDIR, else the system's temporary directory"},
        {"--part", 0, "I/N", "write part I of N (0 <= I < N) of the search, as text, for --from", nullptr},
        {"--from", 0, "PART", "join these parts, all N of one search, instead of searching", nullptr, false, true},
        {"--class", 0, "C[,C...]",
         "keep only pairs of these classes: same-file, same-bytes, same-picture, similar", "every class"},
        {"--confirm", 0, nullptr, "keep a pair only when the layouts of its pictures agree too",
         "on with --groups"},
        {"--no-confirm", 0, nullptr, "no layout check, also with --groups", nullptr},
        {"--layout-limit", 0, "D", "the layout check's most mean difference, 0 to 255 (up to two decimals); "
                                   "implies --confirm", nullptr},
        {"--keep", 0, "RULE[,RULE...]",
         "how a group's keeper is chosen, each rule breaking the ties of the one before: reference, pixels, "
         "size, newest, oldest, shortest-path, path",
         "reference,pixels,size,path"},
        {"--reference", 0, "PATH", "a folder whose files are never to remove, and whose pairs among themselves "
                                   "are not listed", nullptr, true},
        {"--across", 0, nullptr, "only pairs and groups with paths under two walked roots or more", nullptr},
        {"--plan", 0, "PLAN", "with --groups: write the groups to PLAN for resolve (jsonl after a header line; "
                              "see resolve), and say how many", nullptr},
        {"--format", 0, "FORMAT", "text, or one record a pair or member as tsv, csv or jsonl", "text"},
    },
    "cedd-search duplicates photos.idx --min 0.98\n"
    "cedd-search duplicates photos.idx --groups --turned\n"
    "cedd-search duplicates photos.idx --part 0/2 >p0; cedd-search duplicates photos.idx --part 1/2 >p1; "
    "cedd-search duplicates photos.idx --from p0 p1",
    duplicatesCommand,
    false,
};

namespace {

// Works in three steps: copy the words into DuplicatesOptions, refuse values and combinations that
// make no sense, then run the search. A refusal does not leave the function on the spot; the
// remaining checks still run, and args.problem() is looked at once, before the search starts.
int duplicatesCommand(const Parsed& args, const FrontEnd& frontEnd)
{
    search::DuplicatesOptions options;
    options.minGiven = readThreshold(args, options.min);
    if (options.minGiven) options.minText = args.text("--min");
    options.groups = args.has("--groups");
    options.turned = args.has("--turned");
    options.memory = args.bytes("--memory", options.memory);
    options.writePart = args.has("--part");
    // The part text is parsed only when --part was given. By the rule in the message, 0/2 and 1/2
    // are the two halves of a search, and 2/2 is refused.
    if (options.writePart && !search::parsePairPart(args.text("--part"), options.part))
        args.refuse("--part needs I/N with 0 <= I < N, not '" + console::escapeName(args.text("--part")) + "'");
    options.from = args.all("--from");
    // Groups are the connected sets of all pairs, and two pictures may be linked only through
    // pairs that lie in different parts. They can therefore be formed after joining, not while one
    // part is written.
    if (options.writePart && (options.groups || !options.from.empty()))
        args.refuse("--part writes one part for --from: it goes with neither --groups nor --from");
    // Whether turned copies were looked for was settled when the parts were written, so the
    // joining run has no say in it.
    if (!options.from.empty() && options.turned)
        args.refuse("--turned is the parts' own: --from takes it from them");
    // An empty directory is refused here instead of falling back to TMPDIR: the fallback further
    // down asks only whether --temp was given, not whether it holds anything.
    if (args.has("--temp") && args.text("--temp").empty()) args.refuse("--temp needs a directory");
    // Shared by the --class and --keep checks. Each message is built right after its own parser
    // fails, so it quotes the word that parser rejected.
    std::string bad;
    if (args.has("--class") && !search::parseClassList(args.text("--class"), options.checks.classes, bad))
        args.refuse("--class takes same-file, same-bytes, same-picture or similar (comma-separated), not '" +
                    console::escapeName(bad) + "'");
    if (args.has("--keep") && !search::parseKeepRules(args.text("--keep"), options.rules.keep, bad))
        args.refuse("--keep takes reference, pixels, size, newest, oldest, shortest-path or path "
                    "(comma-separated), not '" + console::escapeName(bad) + "'");
    for (const std::string& reference : args.all("--reference")) {
        // An empty path is still normalised and stored after its refusal; the check of
        // args.problem() below keeps it from reaching the search.
        if (reference.empty()) args.refuse("--reference needs a path");
        options.references.push_back(collection::normalisePath(reference));
    }
    options.rules.across = args.has("--across");
    if (args.has("--class")) options.classText = args.text("--class");
    if (args.has("--keep")) options.keepText = args.text("--keep");
    options.plan = args.text("--plan");
    options.planReplaceable = actions::planReplaceable;
    // Only the presence of --format is tested, so --plan with --groups and --format text is
    // refused too, although text is the default.
    if (args.has("--plan") && (!args.has("--groups") || args.has("--format")))
        args.refuse("--plan writes groups in its own format: it needs --groups and no --format");
    readFormat(args, options.format);
    // In the order given: the last of --confirm and --no-confirm counts, and a --layout-limit
    // turns the check on unless --no-confirm came before it.
    for (const Parsed::Given& g : args.given) {
        // Made a std::string so that the comparisons below look at the characters; comparing the
        // bare name with a literal would compare addresses.
        const std::string name = g.option->name;
        if (name == "--confirm" || name == "--no-confirm") options.confirm = name == "--confirm";
        if (name != "--layout-limit") continue;
        if (!search::parseLayoutLimit(g.value, options.checks.layoutLimit))
            args.refuse("--layout-limit takes a mean difference from 0 to 255 (up to two decimals), not '" +
                        console::escapeName(g.value) + "'");
        // A negative confirm means that neither --confirm nor --no-confirm has been seen yet. With
        // --layout-limit 5 --no-confirm it becomes 1 and then 0; with --no-confirm --layout-limit
        // 5 it is already 0 and stays 0, the limit being stored all the same. If it is still
        // negative after the loop, the choice is left to the search.
        if (options.confirm < 0) options.confirm = 1;
    }
    // Every refusal above has to come before this line, or the search would run with the refused
    // value.
    if (!args.problem().empty()) return usageError(kDuplicatesCommand, frontEnd, args.problem());
    // The command line's default for scratch files; the search reads no environment.
    options.temp = args.text("--temp");
    // A TMPDIR that is set but empty counts as unset: options.temp then stays as it was, and the
    // search is left to find the system's directory. A --temp on the command line wins over the
    // environment.
    if (!args.has("--temp"))
        if (const char* dir = std::getenv("TMPDIR"); dir && *dir) options.temp = dir;

    // Has to outlive the runDuplicates call, since the options are tied to it on the next line.
    StderrReporter reporter(frontEnd);
    searchControlFor(frontEnd, reporter, options);
    // Read without a test of the size, because the command's entry asks for exactly one operand.
    // Loosening that count means checking here.
    options.index = args.operands[0];
    search::Output out(frontEnd.out);
    // The search is an argument of finishOutput, so it has run to its end and handed its lines to
    // out before finishOutput begins to settle the stream and the exit status.
    return finishOutput(frontEnd, out, search::runDuplicates(options, out).status);
}

}  // namespace

}  // namespace frontend
