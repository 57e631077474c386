#pragma once
#include <string>
#include <vector>

#include "collection/reporter.h"

// `cedd-search import`: the descriptor lines of cedd's descriptor files added to an index.
namespace collection {

struct ImportOptions : RunControl {
    std::string index;
    std::vector<std::string> files;
    std::string prefix;   // put before each name as written
};

// Returns the exit status: 1 when a file could not be read or held malformed lines (each
// reported as FILE:LINE: REASON), after the good lines were added.
int runImport(const ImportOptions& options);

// One line of a descriptor file, without its line end (LF, or CR LF). Notice, empty and time
// lines are Ignored; a Descriptor fills levels and name; anything else is Malformed, with the
// reason.
enum class LineKind { Descriptor, Ignored, Malformed };
LineKind parseDescriptorLine(const std::string& line, unsigned char (&levels)[144], std::string& name,
                             std::string& reason);

}  // namespace collection
