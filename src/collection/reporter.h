#pragma once
#include <chrono>
#include <cstdint>
#include <string>

namespace collection {

// Standard error of a cedd-search command: report lines, and on a terminal that the process
// has in the foreground an updating progress line, cleared before any other line is written.
class Reporter {
public:
    Reporter();
    ~Reporter() { endProgress(); }
    // One line (given without its line end).
    void line(const std::string& text);
    // "PATH: REASON", the path escaped so that no name can move the cursor.
    void about(const std::string& path, const std::string& reason);
    // done of total, shown once the work has taken a second, at most every tenth of a second.
    void progress(const char* what, std::uint64_t done, std::uint64_t total);
    void endProgress();

private:
    bool terminal_ = false, shown_ = false;
    std::chrono::steady_clock::time_point start_, last_;
};

}  // namespace collection
