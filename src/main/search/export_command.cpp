// cedd-search export: words in, search::runExport, its status out.
#include "main/search/subcommands.h"

namespace frontend {

namespace {
// Declared ahead because the entry below takes its address before the definition.
int exportCommand(const Parsed& args, const FrontEnd& frontEnd);
}

extern const Command kExportCommand = {
    "export",
    "INDEX OUT",
    2,
    2,
    "write an index's levels and paths for NumPy",
    "Writes OUT.npy, an N x 144 uint8 array (numpy.load reads it), and OUT.txt, the paths one a line in the "
    "same order, escaped as in every output line. OUT given with a .npy or .txt ending names the same pair. "
    "Each file is written under a temporary name and renamed into place when complete.",
    {},
    "cedd-search export photos.idx photos\n"
    "python3 -c \"import numpy; a = numpy.load('photos.npy'); print(a.shape)\"",
    exportCommand,
    false,
};

namespace {

int exportCommand(const Parsed& args, const FrontEnd& frontEnd)
{
    StderrReporter reporter(frontEnd);
    search::ExportOptions options;
    controlFor(frontEnd, reporter, options);
    // Both operands are read without a size test: the entry above asks for exactly two, INDEX
    // first and OUT second.
    options.index = args.operands[0];
    options.out = args.operands[1];
    // runExport has returned before exitStatus is entered, so the local reporter lives as long as
    // the export that uses it.
    return exitStatus(frontEnd, search::runExport(options).status);
}

}  // namespace

}  // namespace frontend
