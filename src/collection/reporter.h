#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "console/progress.h"

namespace collection {

// Standard error of a cedd-search command: report lines, and on a terminal that the process
// has in the foreground cedd's updating progress line, erased before any other line.
class Reporter {
public:
    Reporter();
    ~Reporter() { endProgress(); }
    // One line (given without its line end).
    void line(const std::string& text);
    // "PATH: REASON", the path escaped so that no name can move the cursor.
    void about(const std::string& path, const std::string& reason);
    // done of total images (a new total starts a new line).
    void progress(std::uint64_t done, std::uint64_t total);
    void endProgress();
    // Set: every line is also kept here (a caller that returns the run's reasons).
    std::vector<std::string>* kept = nullptr;

private:
    bool foreground_ = false;
    std::uint64_t total_ = 0;
    std::unique_ptr<console::ProgressLine> progress_;
};

}  // namespace collection
