#include "collection/reporter.h"

#include <cstdio>

#include "console/console.h"
#include "platform/platform.h"

namespace collection {

Reporter::Reporter() : foreground_(platform::errorConsole().foreground) {}

void Reporter::line(const std::string& text)
{
    if (kept) kept->push_back(text);
    if (progress_) {
        progress_->print(text + "\n");
    } else {
        std::fputs((text + "\n").c_str(), stderr);
        std::fflush(stderr);
    }
}

void Reporter::about(const std::string& path, const std::string& reason)
{
    line(console::escapeName(path) + ": " + reason);
}

void Reporter::progress(std::uint64_t done, std::uint64_t total)
{
    if (!foreground_) return;
    if (!progress_ || total != total_) {
        endProgress();
        progress_ = std::make_unique<console::ProgressLine>(std::size_t(total), true);
        total_ = total;
    }
    progress_->update(std::size_t(done));
}

void Reporter::endProgress()
{
    if (!progress_) return;
    progress_->clear();
    progress_.reset();
}

}  // namespace collection
