/*
 * Puts a run's messages and progress on the front end's error stream, and turns a cancelled run
 * into an exit status. The constructor sets callbacks that lead to print, show and clear. These
 * share progress_, which is null while no progress line is up.
 */
#include "main/search/subcommands.h"
#include "platform/platform.h"

namespace frontend {

StderrReporter::StderrReporter(const FrontEnd& frontEnd)
    : err_(frontEnd.err), foreground_(frontEnd.err == stderr && platform::errorConsole().foreground)
{
    // The callbacks hold this object's address, so it must not be copied or moved.
    onLine = [this](const std::string& text) { print(text); };
    onProgress = [this](std::uint64_t done, std::uint64_t total) { show(done, total); };
    onEndProgress = [this] { clear(); };
}

void StderrReporter::print(const std::string& text)
{
    if (progress_) {
        progress_->print(text + "\n");
    } else {
        std::fputs((text + "\n").c_str(), err_);
        std::fflush(err_);
    }
}

void StderrReporter::show(std::uint64_t done, std::uint64_t total)
{
    if (!foreground_) return;
    // A progress line is built for one total, so a different total replaces it.
    if (!progress_ || total != total_) {
        clear();
        progress_ = std::make_unique<console::ProgressLine>(std::size_t(total), true);
        total_ = total;
    }
    progress_->update(std::size_t(done));
}

void StderrReporter::clear()
{
    if (!progress_) return;
    progress_->clear();
    progress_.reset();
}

void controlFor(const FrontEnd& frontEnd, collection::Reporter& reporter, collection::RunControl& control)
{
    control.reporter = &reporter;
    control.cancel = frontEnd.cancel;
}

int exitStatus(const FrontEnd& frontEnd, int status)
{
    if (status != collection::kRunInterrupted) return status;
    // The flag holds the exit status itself; without one, kExitInterrupted stands in.
    const int stoppedWith = frontEnd.cancel ? frontEnd.cancel->load() : 0;
    return stoppedWith ? stoppedWith : collection::kExitInterrupted;
}

}  // namespace frontend
