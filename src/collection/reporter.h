#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

// What every cedd-search library call shares: the one table of exit statuses, the sink its
// messages go to and the flag that stops it. The calls never print: a front end (the command
// line, a server, a module) decides where messages go.
namespace collection {

// Exit statuses of every cedd-search command.
constexpr int kExitOk = 0;
constexpr int kExitFilesFailed = 1;    // the work was done, but some inputs failed or went unanswered
constexpr int kExitRunError = 2;       // usage, a bad index, the machine: nothing was changed
constexpr int kExitInterrupted = 130;  // stopped by SIGINT (128 + 2): nothing was changed
constexpr int kExitTerminated = 143;   // stopped by SIGTERM (128 + 15): nothing was changed
// --memory's default in every command that takes it: the most heap the command's work
// allocates, not counting the mapped index.
constexpr std::uint64_t kDefaultMemory = std::uint64_t(2) << 30;
// Not an exit status: a call stopped on its cancel flag, nothing changed (index keeps what it
// described in its journal). The front end ends with the status the flag holds.
constexpr int kRunInterrupted = 3;

// Where a run's messages go, each one line without its line end, and its progress. Callbacks,
// not virtual functions: a sink is called where the process may have no descriptor left, and a
// sanitizer's check of a virtual call needs one.
class Reporter {
public:
    std::function<void(const std::string& text)> onLine;
    std::function<void(std::uint64_t done, std::uint64_t total)> onProgress;   // done of total items
    std::function<void()> onEndProgress;

    void line(const std::string& text)
    {
        if (onLine) onLine(text);
    }
    // "PATH: REASON", the path escaped so that no name can move the cursor.
    void about(const std::string& path, const std::string& reason);
    // done of total items (a new total starts a new count).
    void progress(std::uint64_t done, std::uint64_t total)
    {
        if (onProgress) onProgress(done, total);
    }
    void endProgress()
    {
        if (onEndProgress) onEndProgress();
    }
};

// Keeps the messages, for a caller that returns them with the outcome.
class CollectingReporter : public Reporter {
public:
    CollectingReporter()
    {
        onLine = [this](const std::string& text) { lines.push_back(text); };
    }
    CollectingReporter(const CollectingReporter&) = delete;
    CollectingReporter& operator=(const CollectingReporter&) = delete;
    std::vector<std::string> lines;
};

// What a library call takes besides its own options.
struct RunControl {
    Reporter* reporter = nullptr;                  // null: the messages are dropped
    // Set non-zero (a signal handler stores the exit status it calls for) to stop the call soon,
    // changing nothing: it returns kRunInterrupted.
    const std::atomic<int>* cancel = nullptr;
    bool cancelled() const { return cancel && cancel->load(std::memory_order_relaxed) != 0; }
};

// The reporter of a run: the one given, or one that drops what it is told.
class RunReporter {
public:
    explicit RunReporter(const RunControl& control) : to_(control.reporter ? *control.reporter : quiet_) {}
    Reporter& operator*() { return to_; }

private:
    Reporter quiet_;   // no callbacks: drops what it is told
    Reporter& to_;
};

}  // namespace collection
