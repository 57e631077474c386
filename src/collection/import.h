#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "collection/reporter.h"

// `cedd-search import`: the descriptor lines of cedd's descriptor files added to an index.
namespace collection {

struct ImportOptions : RunControl {
    std::string index;
    std::vector<std::string> files;
    std::string prefix;   // put before each name as written
    // The most heap the import allocates: the entries of the index and of the lines read, with
    // their paths, while they are put in order; not the mapped index.
    std::uint64_t memory = kDefaultMemory;
};

struct ImportOutcome {
    // kExitFilesFailed: a file could not be read or held malformed lines (each reported as
    // FILE:LINE: REASON), after the good lines were added.
    int status = kExitRunError;
    std::uint64_t imported = 0, replaced = 0, malformed = 0;
    // A file that could not be read (line 0) or a malformed line, in the order of the files.
    struct Failure {
        std::string file;
        std::uint64_t line = 0;
        std::string reason;
    };
    std::vector<Failure> failures;
};

ImportOutcome runImport(const ImportOptions& options);

// One line of a descriptor file, without its line end (LF, or CR LF). Notice, empty and time
// lines are Ignored; a Descriptor fills levels and name; anything else is Malformed, with the
// reason.
enum class LineKind { Descriptor, Ignored, Malformed };
LineKind parseDescriptorLine(const std::string& line, unsigned char (&levels)[144], std::string& name,
                             std::string& reason);

}  // namespace collection
