// cedd-search import: words in, collection::runImport, its status out.
#include "collection/import.h"
#include "main/search/subcommands.h"

namespace frontend {

namespace {
// Turns the parsed words of one subcommand into collection::ImportOptions and returns the status
// of collection::runImport as the exit status. The Command table holds the usage text, the operand
// bounds and the handler's address, so the handler is declared before the table and defined after
// it. Problems noted while options are read gather in Parsed and are tested once, before the
// import starts.
int importCommand(const Parsed& args, const FrontEnd& frontEnd);
}

// A const at namespace scope has internal linkage unless extern is written, and other files could
// not name the table without it. The bound of 2 guarantees INDEX and one FILE.
extern const Command kImportCommand = {
    "import",
    "INDEX FILE...",
    2,
    kAnyNumber,
    "add the descriptor lines of cedd's ReviDIZI.txt files to an index",
    "Adds each descriptor line of the FILEs (cedd's ReviDIZI.txt, LF or CR LF line ends) to INDEX, which is "
    "created if it does not exist; the entry's path is P followed by the name as written. Notice lines, empty "
    "lines and the time line are passed over; a malformed line is reported as FILE:LINE: REASON and skipped. A "
    "path already in the index, or given twice, takes the later line, with a note. Imported entries have no "
    "size, time or dimensions, and a walk never removes them.",
    {
        {"--prefix", 0, "P", "put P before each name as written (--prefix photos/ gives photos/a.bmp)", "none"},
        {"--memory", 0, "BYTES",
         "the most heap the import allocates (K, M, G suffixes): 8 bytes for each entry of INDEX and each line "
         "read, and the lines read since the last spill, about 200 bytes each with its path, which are sorted "
         "and spilled beside INDEX as a run when they would pass it; not the mapped index or runs",
         "2G"},
    },
    "cedd-search import photos.idx photos/ReviDIZI.txt --prefix photos/",
    importCommand,
};

namespace {

int importCommand(const Parsed& args, const FrontEnd& frontEnd)
{
    collection::ImportOptions options;
    if (args.operands[0].empty()) args.refuse("an empty INDEX");
    // The struct's own default goes in as the fallback; the table's "2G" is not consulted by
    // bytes().
    options.memory = args.bytes("--memory", options.memory);
    if (!args.problem().empty()) return usageError(kImportCommand, frontEnd, args.problem());
    StderrReporter reporter(frontEnd);
    controlFor(frontEnd, reporter, options);
    options.index = args.operands[0];
    // INDEX is operand 0, so the files start at 1.
    options.files.assign(args.operands.begin() + 1, args.operands.end());
    options.prefix = args.text("--prefix");
    return exitStatus(frontEnd, collection::runImport(options).status);
}

}  // namespace

}  // namespace frontend
