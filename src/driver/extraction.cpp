#include "driver/extraction.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <vector>

#include "console/console.h"
#include "console/progress.h"
#include "driver/discovery.h"
#include "driver/image_pipeline.h"
#include "engine/engine.h"
#include "engine/engine_pool.h"
#include "engine/workspace.h"
#include "image/bitmap_image.h"
#include "platform/platform.h"

namespace {

constexpr const char* kDescriptorFile = "ReviDIZI.txt";
constexpr std::size_t kMaxDirectoryLength = 257;
constexpr int kHostFailure = -1;
constexpr std::size_t kPendingBytes = 16384;
// Images read ahead for an executor that needs their rows: two readers keep the loop fed,
// and three images in memory at most (the one on the device included).
constexpr int kRowReaders = 2;
constexpr int kRowSlots = 3;
constexpr int kMaxSumReaders = 16;   // threads that read and describe, the run helping among them
// Descriptors left to the run itself beside its readers.
constexpr int kSpareDescriptors = 2;

struct Run {
    Runtime* rt;
    const KeyWait& keyWait;
    Workspace ws;
    platform::LineFile file;
    console::ProgressLine* progress = nullptr;   // erased before any other line on stderr

    std::string pending;   // lines not yet in the file, each whole
    std::vector<std::size_t> lineEnds;

    // Flush, release, key wait, close, exit with the run status (a failed flush: the run's failure).
    int stop(int status)
    {
        if (!flush() && status == 0) status = kHostFailure;
        releaseWorkspace(*rt, ws);
        keyWait();
        file.close();
        return status;
    }

    // A write per line would cost the run more than a small image does, so lines wait here
    // while images are ready and go out together before the run waits (and every 16 KB).
    bool write(const std::string& text)
    {
        pending += text;
        lineEnds.push_back(pending.size());
        return pending.size() < kPendingBytes || flush();
    }

    // A failed write leaves the file as it was before the lines: they are written again one
    // by one, so that the file keeps every line before the one that did not fit.
    bool flush()
    {
        if (pending.empty() || file.write(pending)) {
            pending.clear();
            lineEnds.clear();
            return true;
        }
        bool written = lineEnds.size() > 1;
        for (std::size_t k = 0, from = 0; written && k < lineEnds.size(); from = lineEnds[k++])
            written = file.write(pending.substr(from, lineEnds[k] - from));
        pending.clear();
        lineEnds.clear();
        if (written) return true;   // the disk had room again
        if (progress) progress->clear();
        std::fprintf(stderr, "Cannot write to %s: %s\n", kDescriptorFile, file.reason().c_str());
        std::fflush(stderr);
        return false;
    }
};

std::string descriptorLine(const int (&levels)[kDescriptorBins], const std::string& name)
{
    std::string line;
    line.reserve(kDescriptorBins + 4 + name.size() + 1);
    for (const int v : levels) line += std::to_string(v);
    return line + " -> " + name + "\n";
}

constexpr int kGoOn = -2;   // a step's result when the run goes on (no status is -2)

// The start-up self-check against the host executor, which takes the run over on a difference.
int checkTheExecutor(Run& run, Runtime* reference)
{
    const char* device = executorName(*run.rt);
    std::string difference;
    int s = 0;
    switch (checkExecutor(run.rt, run.ws, reference, kImageCapacity, false, difference, s)) {
    case CheckEnd::Agreed: break;
    case CheckEnd::FellBackOnDifference:
        std::fprintf(stderr, "Warning: the %s executor's descriptor of a test image differs from the "
                             "host executor's (first in %s); continuing on the host executor.\n",
                     device, difference.c_str());
        std::fflush(stderr);
        if (s) return run.stop(s);
        break;
    case CheckEnd::FellBackOnFailure: break;   // not asked for: a failure ends the run
    case CheckEnd::UploadFailed: run.keyWait(); return kHostFailure;
    case CheckEnd::Stopped: return run.stop(s);
    }
    return kGoOn;
}

// How the images are read: an executor that starts from sums has every image read and summed
// in one pass, by one reader fewer than there are cores and the run, which reads images ahead
// itself while the next is not ready (a reader per core beside it would leave the threads
// taking turns on the cores, and the run woken for every image); one that needs rows gets
// them, three images at most.
struct ReaderPlan {
    bool sums;
    int cores, readers, slots;
    bool runHelps;
};

ReaderPlan planReaders(const Run& run)
{
    ReaderPlan plan;
    plan.sums = describesFromSums(*run.rt);
    // Past a dozen or so readers the page cache, not the cores, sets the pace.
    plan.cores = std::min(platform::usableCores(), kMaxSumReaders);
    // Each reader holds a file open: no more of them than the descriptor limit leaves room
    // for (with none, the run reads each image itself). On one core a reader would only take
    // turns with the run, handing each image over: the run reads and describes them itself.
    const int sumReaders = plan.cores - 1;
    plan.runHelps = plan.sums;
    plan.readers = std::max(0, std::min(plan.sums ? sumReaders : kRowReaders,
                                        platform::spareDescriptors() - kSpareDescriptors));
    // With sums a slot holds a piece of a file and the sums (some 600 KB for a photo): two per
    // reader let the readers run ahead of the run while it writes the lines in order.
    plan.slots = plan.sums ? 2 * plan.cores + 2 : kRowSlots;
    return plan;
}

// Where the executor has twins, each reader also describes the images it reads, on an engine
// of its own: the fixed stages of several images run at once. An image a reader could not
// describe (no engine for it) is described by the run, as every image is on an executor
// without twins.
ImagePipeline::AfterLoad readersDescribe(EnginePool& engines)
{
    return [&engines](int reader, const bitmap_image& image, const int* imageSums, ImagePipeline::Described& d) {
        const std::uint64_t n = pixelsPerSubBlock(image.width(), image.height());
        if (!imageSums || n == 0 || n > std::uint64_t(kMaxPixelsPerSubBlock)) return;
        Engine* e = engines.engine(reader);
        if (!e) return;
        d.messages.clear();
        d.outcome = computeDescriptor(*e->rt, e->ws, ImagePipeline::hostImage(image, imageSums),
                                      imageGeometry(image.width(), image.height()), d.levels, d.status, &d.messages);
        if (d.outcome == DeviceOutcome::Done) d.status = checkpoint(*e->rt, kAfterCopyBack, &d.messages);
        d.done = true;
    };
}

// What the console shows while the images are described: someone at a terminal sees an
// updating progress line and, at the end, a summary; a script or a log sees what it always saw.
struct RunConsole {
    console::ProgressLine& progress;
    console::ImageCounts counts;
    std::string messages;   // the engine's, printed once the progress line is erased

    void report(std::string& text)
    {
        if (!text.empty()) progress.print(text);
        text.clear();
    }
};

// The reader's refusal of an image, on standard error. False when the machine, not the image,
// failed: out of descriptors or memory even on the retry, so no line claims the image could
// not be read.
bool reportLoad(RunConsole& out, const bitmap_image& image, const std::string& path)
{
    if (platform::isResourceShortage(image.error_number())) {
        out.progress.print("Cannot read images: " + image.refusal_reason() + "\n");
        return false;
    }
    if (!image.message().empty()) {
        // Then which file, and why, in a form a script can match to the file. The reader's
        // message names the file: shown escaped like every name.
        const std::string& message = image.message();
        out.progress.print(console::escapeName(message.substr(0, message.size() - 1)) + "\n" +
                           console::escapeName(path) + ": " + image.refusal_reason() + "\n");
    }
    return true;
}

// The line of an image that gets no descriptor, and the count it goes to; "" for one that does.
std::string sizeNotice(const bitmap_image& image, const std::string& name, console::ImageCounts& counts,
                       std::size_t*& counter)
{
    const std::uint64_t n = pixelsPerSubBlock(image.width(), image.height());
    if (n == 0 && image.width() == 0) {
        counter = &counts.unreadable;
        return "Image " + name + " could not be read.\n";
    }
    if (n == 0) {
        counter = &counts.tooSmall;
        return "Image " + name + " is too small. Width and height have to be at least 80 pixels.\n";
    }
    if (n > std::uint64_t(kMaxPixelsPerSubBlock)) {
        counter = &counts.tooBig;
        return "Image " + name + " is too big. The number of pixels has to be lower than 6.553.600 .\n";
    }
    return {};
}

// One image's descriptor, by its reader or by the run, and its line; the engine's messages in
// the image's turn.
int describeImage(Run& run, RunConsole& out, const ImagePipeline::Loaded& loaded, const std::string& name)
{
    const bitmap_image& image = *loaded;
    const ImagePipeline::Described& described = loaded.described();
    int ownLevels[kDescriptorBins];
    int s = 0;
    DeviceOutcome outcome;
    if (described.done) {   // by a reader: its messages are printed now, in the image's turn
        outcome = described.outcome;
        s = described.status;
        if (outcome != DeviceOutcome::Done) out.messages = described.messages;
    } else {
        outcome = computeDescriptor(*run.rt, run.ws, loaded.hostImage(), imageGeometry(image.width(), image.height()),
                                    ownLevels, s, &out.messages);
    }
    out.report(out.messages);
    switch (outcome) {
    case DeviceOutcome::Done: break;
    case DeviceOutcome::UploadFailed: run.flush(); run.keyWait(); return kHostFailure;
    case DeviceOutcome::Stopped: return run.stop(s);
    }
    if (!run.write(descriptorLine(described.done ? described.levels : ownLevels, name))) return run.stop(kHostFailure);
    // A reader's engine passed the checkpoint after its copy-back; its status is s.
    const int c = described.done ? s : checkpoint(*run.rt, kAfterCopyBack, &out.messages);
    if (described.done) out.messages = described.messages;
    out.report(out.messages);
    if (c) return run.stop(c);
    ++out.counts.described;
    out.progress.update(out.counts.total());
    return kGoOn;
}

// The time line in the file and on the console, the summary for a terminal, and the stop.
int finishRun(Run& run, RunConsole& out, std::chrono::steady_clock::time_point start, bool terminal)
{
    const std::chrono::duration<double> elapsed = std::chrono::steady_clock::now() - start;
    out.progress.clear();
    char seconds[64];
    std::snprintf(seconds, sizeof seconds, "%g", elapsed.count());
    if (!run.write(std::string("\n\n\ntime=") + seconds + "\n") || !run.flush()) return run.stop(kHostFailure);
    std::printf("time=%s\n", seconds);
    std::fflush(stdout);
    if (terminal) out.progress.print(console::summaryLine(out.counts));
    return run.stop(0);
}

// From the workspace to the time line, with the descriptor file open and locked.
int proceed(Run& run, const std::vector<std::string>& names, const std::string& directory, Runtime* reference)
{
    if (const int s = checkTheExecutor(run, reference); s != kGoOn) return s;
    std::vector<std::string> paths;
    paths.reserve(names.size());
    for (const std::string& name : names) paths.push_back(directory + name);
    bitmap_image::load_options options;
    options.pixel_limit = kMaxKeptPixels;   // the capacity of d_image: larger images are not read
    options.rows_as_stored = true;          // the upload packs them only where the executor needs it
    const ReaderPlan plan = planReaders(run);
    // The run helping describes on an engine of the pool too, numbered after the readers.
    EnginePool engines(*run.rt, plan.sums ? plan.readers + 1 : 0);

    const platform::ErrorConsole errorConsole = platform::errorConsole();
    console::ProgressLine progress(names.size(), errorConsole.foreground);
    RunConsole out{progress, {}, {}};
    run.progress = &progress;
    struct Detach {   // the line ends with this function, the run does not
        Run& run;
        ~Detach() { run.progress = nullptr; }
    } detach{run};

    const auto start = std::chrono::steady_clock::now();
    ImagePipeline pipeline(std::move(paths), options,
                           plan.sums ? ImagePipeline::Mode::SubBlockSums : ImagePipeline::Mode::Rows, plan.readers,
                           plan.slots, plan.sums ? readersDescribe(engines) : ImagePipeline::AfterLoad(),
                           plan.runHelps);
    // The run proceeds: only now is the file of an earlier run given up.
    if (!run.file.truncate()) {
        std::fprintf(stderr, "Cannot create %s: %s\n", kDescriptorFile, run.file.reason().c_str());
        std::fflush(stderr);
        return run.stop(kHostFailure);
    }
    for (const std::string& name : names) {
        // The lines go out before the run sleeps for its image; while it reads ahead instead,
        // they wait for a fuller write.
        if (!pipeline.ready() && !pipeline.runCanHelp() && !run.flush()) return run.stop(kHostFailure);
        const ImagePipeline::Loaded loaded = pipeline.next();
        if (!reportLoad(out, *loaded, directory + name)) return run.stop(kHostFailure);
        std::size_t* counter = nullptr;
        const std::string notice = sizeNotice(*loaded, name, out.counts, counter);
        if (!notice.empty()) {
            if (!run.write(notice)) return run.stop(kHostFailure);
            ++*counter;
            progress.update(out.counts.total());
            continue;
        }
        if (const int s = describeImage(run, out, loaded, name); s != kGoOn) return s;
    }
    return finishRun(run, out, start, errorConsole.terminal);
}

}  // namespace

int exitStatus(int runStatus)
{
    if (runStatus != 0 && (runStatus & 0xff) == 0) return kHostFailure;   // would read as success
    return runStatus;
}

namespace {

// The device check: a run needs a device to describe on.
int checkTheDevice(Runtime& device, const KeyWait& keyWait)
{
    int deviceCount = 0;
    if (const int s = device.getDeviceCount(&deviceCount)) reportDeviceQueryFailure(s, device.errorString(s));
    if (deviceCount != 0) return kGoOn;
    std::printf("There is no device supporting CUDA\n");
    keyWait();
    return kHostFailure;
}

// Where the images are: the one argument, a directory, or the working directory.
struct Target {
    bool hasDirectory = false;
    std::string prefix;      // the directory as given
    std::string separator;   // between it and an image's name
};

int readArguments(int argc, char** argv, const KeyWait& keyWait, Target& target)
{
    if (argc != 1 && argc != 2) {
        std::printf("\nToo many input arguments\n");
        keyWait();
        return kHostFailure;
    }
    target.hasDirectory = argc == 2;
    target.prefix = target.hasDirectory ? argv[1] : "";
    target.separator = target.hasDirectory ? platform::kPathSeparator : "";
    if (target.hasDirectory) {
        if (std::strlen(argv[1]) > kMaxDirectoryLength) {
            std::printf("\nDirectory path is too long.\n");
            keyWait();
            return kHostFailure;
        }
        std::printf("\nTarget directory is %s\n\n", console::escapeName(argv[1]).c_str());
    } else {
        std::printf("\nTarget directory is the application's directory.\n\n");
    }
    std::fflush(stdout);
    return kGoOn;
}

// The counting pass, the count line and the listing pass, which gives names.
int listImages(const Target& target, const KeyWait& keyWait, std::vector<std::string>& names)
{
    // Empty: the working directory. An empty argument makes every image path separator + name,
    // a path from the root, so the root is what is searched then: as separator + ".", which
    // the search can join its pattern to (on Windows "\" + "\*.bmp" would be a network path).
    const std::string searchDir = target.hasDirectory && target.prefix.empty() ? target.separator + "." : target.prefix;
    std::string why;
    const auto counted = findBmpEntries(searchDir, false, &why);
    if (!counted || counted->empty()) {
        if (target.hasDirectory) {
            // The console says nothing more, as the search reports nothing; standard error
            // says why a directory could not be searched.
            if (!counted) {
                std::fprintf(stderr, "%s: %s\n", console::escapeName(target.prefix).c_str(), why.c_str());
                std::fflush(stderr);
            }
            return kHostFailure;
        }
        std::printf("Invalid files\n");
        keyWait();
        return kHostFailure;
    }
    const std::size_t imageCount = counted->size();
    std::printf("Extracting CEDD deskriptors for %zu %s\n\n", imageCount, imageCount == 1 ? "image." : "images.");
    std::fflush(stdout);
    auto listed = findBmpEntries(searchDir, true);
    if (!listed || listed->empty()) {
        std::printf("Invalid files\n");
        keyWait();
        return kHostFailure;
    }
    // Never more images than were counted; a listing that found fewer processes what it found.
    if (listed->size() > imageCount) listed->resize(imageCount);
    names = std::move(*listed);
    return kGoOn;
}

}  // namespace

int runExtraction(int argc, char** argv, Runtime& device, const KeyWait& keyWait, Runtime* reference)
{
    if (const int s = checkTheDevice(device, keyWait); s != kGoOn) return s;
    Target target;
    if (const int s = readArguments(argc, argv, keyWait, target); s != kGoOn) return s;
    std::vector<std::string> names;
    if (const int s = listImages(target, keyWait, names); s != kGoOn) return s;

    // The descriptor file, before the device is touched.
    Run run{&device, keyWait, {}, {}, nullptr, {}, {}};
    // Opened without emptying it and locked: a second run in this directory, or one that
    // cannot proceed, leaves the file as it was.
    if (run.file.open(kDescriptorFile) != platform::LineFile::Open::Ok) {
        std::fprintf(stderr, "Cannot create %s: %s\n", kDescriptorFile, run.file.reason().c_str());
        std::fflush(stderr);
        keyWait();
        return kHostFailure;
    }

    try {
        return proceed(run, names, target.prefix + target.separator, reference);
    } catch (const std::bad_alloc&) {
        // Memory ran out where the run cannot do without it (an image in flight is read again
        // instead): what was written stays whole, and the run stops.
        std::fprintf(stderr, "Cannot continue: %s\n", std::strerror(ENOMEM));
        std::fflush(stderr);
        return run.stop(kHostFailure);
    }
}
