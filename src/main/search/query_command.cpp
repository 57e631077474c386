// cedd-search query: words in, search::runQuery, its hits out as lines.
#include "main/search/search_output.h"
#include "console/console.h"
#include "search/record_format.h"

namespace frontend {

namespace {
// Fills search::QueryOptions from the parsed words, lets search::runQuery write its hits through a
// search::Output over the front end's stream, and passes the status through finishOutput to become
// the exit status. The table describes the options and points at the handler. Nothing is searched
// until all options have been read and found free of problems.
int queryCommand(const Parsed& args, const FrontEnd& frontEnd);
}

// The least of 2 operands stands for INDEX and one QUERY, so the handler can split the list
// without a check.
extern const Command kQueryCommand = {
    "query",
    "INDEX QUERY...",
    2,
    kAnyNumber,
    "find the pictures most like each QUERY",
    "Each QUERY is a picture (described on the spot by the engine that made the index), @PATH (the entry of "
    "the index with that path, made absolute from the working directory as index makes its roots: "
    "@photos/a.jpg and @./photos//a.jpg are one; the escapes of printed paths are not undone) or a descriptor of 144 digits 0 to 7. For each one, in the order given, "
    "prints # QUERY, then its best hits as SCORE<TAB>PATH (absolute, as index keeps it), highest first (the Tanimoto coefficient with six "
    "decimals; ties in byte order of the paths). A QUERY that cannot be answered is named on standard "
    "error and the others are answered (exit 1).",
    {
        {"-k", 'k', "K", "how many hits per query", "10, or every one reaching --min"},
        {"--turned", 0, nullptr,
         "score each entry by the best of its readings turned by 90 or 270 degrees or mirrored (texture groups "
         "exchanged); each hit line ends with a tab and none, turned, mirrored or turned+mirrored",
         nullptr},
        {"--min", 0, "T", "only hits scoring T or more, an exact decimal above 0 and at most 1", nullptr},
        {"--format", 0, "FORMAT",
         "text, or one record a hit as tsv, csv or jsonl (query, rank, score, fraction, exchange and the "
         "entry's facts)",
         "text"},
        {"--memory", 0, "BYTES",
         "the most heap the query allocates (K, M, G suffixes): the hits kept, K per query on each thread, "
         "and the rest for decoding each picture QUERY in turn; not the mapped index (--min without -k keeps "
         "every entry reaching it, whatever this says)",
         "2G"},
    },
    "cedd-search query photos.idx holiday.jpg -k 5\n"
    "cedd-search query photos.idx @photos/2024/a.jpg",
    queryCommand,
    false,
};

namespace {

int queryCommand(const Parsed& args, const FrontEnd& frontEnd)
{
    search::QueryOptions options;
    // SIZE_MAX as the upper bound keeps the cast to size_t from cutting off a larger number.
    options.k = size_t(args.number("-k", 1, SIZE_MAX, options.k));
    // Kept apart from k itself, because a typed "-k 10" and the default 10 differ once --min is
    // given: without -k, all hits reaching the threshold are wanted.
    options.kGiven = args.has("-k");
    options.turned = args.has("--turned");
    // This and the format must be read above the problem() test, as anything refused later would
    // go unreported.
    options.leastGiven = readThreshold(args, options.least);
    readFormat(args, options.format);
    options.memory = args.bytes("--memory", options.memory);
    if (!args.problem().empty()) return usageError(kQueryCommand, frontEnd, args.problem());
    StderrReporter reporter(frontEnd);
    searchControlFor(frontEnd, reporter, options);
    options.describe = frontEnd.describe;
    options.index = args.operands[0];
    // The queries go on as typed and in order; pictures, @PATH and descriptors are not told apart
    // here.
    options.queries.assign(args.operands.begin() + 1, args.operands.end());
    search::Output out(frontEnd.out);
    // runQuery is an argument of finishOutput, so it has returned and written its hits before
    // finishOutput starts on the same out.
    return finishOutput(frontEnd, out, search::runQuery(options, out).status);
}

}  // namespace

}  // namespace frontend
