// cedd-search index: words in, collection::runIndex, its status out.
#include <cerrno>
#include <cstring>

#include "collection/index_run.h"
#include "collection/line_reader.h"
#include "console/console.h"
#include "main/search/subcommands.h"
#include "platform/platform.h"

namespace frontend {

namespace {

// The entry paths of a --files-from list, one a line ("-": standard input); a line may end
// in CR LF, and empty lines are passed over. A line no file could have as its path (longer
// than the system takes, or holding a NUL) and a list that cannot be read to its end refuse
// the whole list: an index built from part of it would pass for the whole.
bool readList(const std::string& name, std::vector<std::string>& paths, std::string& error)
{
    // Binary mode hands the reader the bytes as they are, so line ends are dealt with in one place
    // on any platform.
    std::FILE* in = name == "-" ? stdin : std::fopen(name.c_str(), "rb");
    if (!in) return error = std::strerror(errno), false;
    // The same limit bounds the reader and appears in the TooLong message, so the two cannot
    // disagree.
    const std::size_t limit = platform::pathLimit();
    collection::LineReader reader(in, limit);
    std::string path;
    collection::LineReader::Result r;
    while ((r = reader.next(path)) == collection::LineReader::Result::Line) {
        // Leaves the loop with r still Line. That is how the switch below tells a NUL from the end
        // of the list, since the loop condition ends it with any other result.
        if (path.find('\0') != std::string::npos) break;
        // Paths are appended, so several lists can fill one vector. Those pushed before a later
        // line fails stay in it, and the caller must not use them after a false return.
        if (!path.empty()) paths.push_back(path);
    }
    // A stream opened here is closed on success and failure alike; standard input belongs to the
    // process and stays open.
    if (in != stdin) std::fclose(in);
    const std::string line = "line " + std::to_string(reader.lineNumber());
    switch (r) {
    // The one way to succeed. An empty list, or one of empty lines, also ends here and adds no
    // path.
    case collection::LineReader::Result::End: return true;
    case collection::LineReader::Result::Line: error = line + " holds a NUL byte"; break;
    case collection::LineReader::Result::TooLong:
        error = line + " is longer than the system's path limit (" + std::to_string(limit) + " bytes)";
        break;
    case collection::LineReader::Result::Failed: error = std::strerror(reader.error()); break;
    }
    return false;
}

// Declared early because the table below stores its address.
int indexCommand(const Parsed& args, const FrontEnd& frontEnd);

}  // namespace

// One operand is enough for the parser, because the paths may all come from --files-from. The
// handler checks the finer rule that INDEX needs a PATH or a list beside it.
extern const Command kIndexCommand = {
    "index",
    "INDEX PATH...",
    1,
    kAnyNumber,
    "bring an index up to date with the pictures under its paths",
    "Walks each PATH (a directory recursively, a file as it is) and describes every JPEG, PNG, BMP, WebP, "
    "TIFF, GIF, HEIF/HEIC, AVIF and JPEG XL picture found there on all cores into INDEX, which is created if it does not exist. A re-run is incremental: "
    "a file whose size and modification time are those in the index is not opened again, changed files are "
    "described again, and entries under a walked root whose files are gone are removed. The index is "
    "written beside the old one and renamed over it, so a run that fails or is stopped leaves it whole.\n\n"
    "Every path is kept absolute: each PATH and LIST line is taken from the working directory (as the "
    "system gives it, without resolving symbolic links: photos, ./photos/ and its absolute spelling are one "
    "root), so the paths query, duplicates and export print open from anywhere. An index made with relative "
    "roots is converted by the next run, from its working directory.\n\n"
    "INDEX comes first: an INDEX that exists and is not an index (a directory, a picture) is refused "
    "before anything is made beside it. Each file that is not indexed is named on standard error as PATH: "
    "REASON, then a summary line.",
    {
        {"--exclude", 0, "GLOB", "leave out every file or directory whose name matches GLOB (an fnmatch pattern)",
         nullptr, true},
        {"--files-from", 0, "LIST", "also take the files named in LIST, one path a line (- for standard input)",
         nullptr, true},
        {"--max-pixels", 0, "N", "refuse a picture of more than N pixels", "400000000"},
        {"--moved-from", 0, "OLDROOT",
         "the one PATH is root OLDROOT of INDEX moved or mounted elsewhere: its entries are taken there, and "
         "files of the same size and time are not described again",
         nullptr},
        {"--memory", 0, "BYTES",
         "the most heap the run allocates (K, M, G suffixes): its entries, each worker's buffers and the "
         "decoders' whole-picture buffers, not the mapped index",
         "2G"},
        {"--shard", 0, "I/N", "index only shard I of N (I from 0): the files whose path hashes to I", "0/1"},
        {"--workers", 0, "N", "decode on at most N threads, 1 to 4096", "every usable core"},
        {"--verbose", 0, nullptr, "name each file that is no picture and each camera RAW file passed over",
         nullptr},
    },
    "cedd-search index photos.idx ~/Pictures --exclude .thumbnails\n"
    "cedd-search index shard-3-of-8.idx /shared/photos --shard 3/8\n"
    "cedd-search index photos.idx /mnt/usb/photos --moved-from /home/me/photos",
    indexCommand,
    true,
    true,
};

namespace {

// Reads and checks all options first, then the lists, then starts the run, so that a mistake in
// the words or an unreadable list ends the command before runIndex is called.
int indexCommand(const Parsed& args, const FrontEnd& frontEnd)
{
    collection::IndexRunOptions options;
    const std::vector<std::string> lists = args.all("--files-from");
    options.excludes = args.all("--exclude");
    options.verbose = args.has("--verbose");
    options.maxPixels = args.number("--max-pixels", 1, UINT64_MAX, options.maxPixels);
    options.memory = args.bytes("--memory", options.memory);
    // 0 means the option was not given: the fallback is not held to the range, while a typed 0 is
    // refused. The upper bound of 4096 keeps the cast to int exact.
    options.workers = int(args.number("--workers", 1, 4096, 0));
    // Without --shard the parser of the shard is not called and options.shard keeps its default.
    // The typed text is escaped before it goes into the message.
    if (args.has("--shard") && !collection::parseShard(args.text("--shard"), options.shard))
        args.refuse("--shard needs I/N with 0 <= I < N, not '" + console::escapeName(args.text("--shard")) + "'");
    // INDEX alone passes when a list is given: "photos.idx --files-from list.txt" has one operand
    // and is accepted, "photos.idx" by itself is not.
    if (args.operands.size() < 2 && lists.empty()) args.refuse("INDEX and at least one PATH (or --files-from LIST) expected");
    // Two operands are INDEX and the one PATH that takes the old root's place; with more, it would
    // be unclear which of them does.
    if (args.has("--moved-from") && args.operands.size() != 2)
        args.refuse("--moved-from OLDROOT takes one PATH, the root's new place");
    if (args.has("--moved-from") && args.text("--moved-from").empty()) args.refuse("an empty --moved-from OLDROOT");
    // The command line parser lets an empty word through as an operand, so it has to be caught
    // here.
    for (const std::string& p : args.operands)
        if (p.empty()) args.refuse("an empty INDEX or PATH");
    // One test after all the checks: refuse() keeps the first problem, and a new check must stand
    // above this line to be reported.
    if (!args.problem().empty()) return usageError(kIndexCommand, frontEnd, args.problem());

    StderrReporter reporter(frontEnd);
    // Lists are read in the order given into one vector: lists of 3 and 2 paths leave 5 in
    // options.listed. "-" takes its lines from standard input.
    for (const std::string& list : lists) {
        std::string error;
        if (!readList(list, options.listed, error)) {
            // The index has not been touched at this point, which is what the message promises.
            // Moving this loop after runIndex would make it untrue.
            reporter.about(list, error + "; nothing was changed");
            return collection::kExitRunError;
        }
    }
    controlFor(frontEnd, reporter, options);
    options.index = args.operands[0];
    options.movedFrom = args.text("--moved-from");
    // With INDEX as the sole operand this range is empty, and the paths come from options.listed.
    options.paths.assign(args.operands.begin() + 1, args.operands.end());
    return exitStatus(frontEnd, collection::runIndex(options).status);
}

}  // namespace

}  // namespace frontend
