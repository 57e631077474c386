// cedd._cedd: the engine and the index for Python, over the libraries the programs link. The
// Python package around it (cedd/__init__.py) turns its plain results into the documented
// objects; everything that describes, scans or pairs runs here, without the GIL.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "collection/decoders/decode.h"
#include "collection/describer.h"
#include "collection/index_run.h"
#include "collection/index_file.h"
#include "console/console.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "search/duplicate_groups.h"
#include "search/runs.h"

namespace py = pybind11;

namespace {

// A refusal on its way to Python: the kind names the cedd exception class, the reason is the
// program's own text (without the path).
struct Failure {
    std::string kind, reason;
};

// What the commands allow by default: pictures described here are held to the same budget.
constexpr std::uint64_t kPictureMemory = collection::kDefaultMemory;
// How often a waiting call looks for Ctrl-C (and so how late it may notice one).
constexpr auto kSignalPoll = std::chrono::milliseconds(100);

// The engines of the process, made on first use: one per core, handed to whichever call's
// worker asks, so that any number of Python threads describe at once without sharing one.
class Engines {
public:
    static Engines& get()
    {
        static Engines engines;
        return engines;
    }
    // A free engine's number; waits for one, but gives up (-1) once stop is set.
    int take(const std::atomic<bool>& stop)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        while (free_.empty()) {
            if (stop) return -1;
            freed_.wait_for(lock, kSignalPoll);
        }
        const int e = free_.back();
        free_.pop_back();
        return e;
    }
    void give(int e)
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            free_.push_back(e);
        }
        freed_.notify_one();
    }
    bool started() const { return started_; }
    const std::string& error() const { return error_; }
    collection::Describer& describer() { return describer_; }
    int count() const { return count_; }

private:
    Engines()
    {
        count_ = platform::usableCores();
        started_ = describer_.start(count_, error_);
        for (int e = count_ - 1; e >= 0; --e) free_.push_back(e);
    }
    collection::Describer describer_;
    std::string error_;
    bool started_ = false;
    int count_ = 1;
    std::mutex mutex_;
    std::condition_variable freed_;
    std::vector<int> free_;
};

// One picture of a call: a file, the bytes of one, or pixels in an array's memory.
struct Picture {
    enum class Kind { Path, Bytes, Pixels } kind = Kind::Path;
    std::string path;
    const unsigned char* bytes = nullptr;
    std::size_t byteCount = 0;
    PixelRows pixels;
};

// The failure of a picture by what the decoder said of it.
Failure decodeFailure(const DecodeResult& r)
{
    if (r.status == DecodeStatus::Skipped) return {"TooSmallError", r.reason};
    switch (r.kind) {
    case FailKind::TooManyPixels:
    case FailKind::OverBudget: return {"TooLargeError", r.reason};
    case FailKind::Resource: return {"ResourceError", r.reason};
    default: return {"PictureError", r.reason.empty() ? "it cannot be read as a picture" : r.reason};
    }
}

// Bytes of a file in memory are decoded as the file itself: through an anonymous file that
// the decoders open by name, so that every format and rule is the file's.
DecodeResult decodeBytes(ImageDecoder& decoder, const Picture& p, int* sums)
{
    platform::MemoryFile file;
    if (const int error = file.hold(p.bytes, p.byteCount)) {
        DecodeResult r;
        r.kind = FailKind::Resource;
        r.reason = "cannot hold the bytes: " + platform::errorText(error);
        return r;
    }
    return decoder.decode(file.path(), sums);
}

// Runs work on a thread of its own while the calling thread (which holds the GIL on entry)
// waits without it, looking for Ctrl-C every kSignalPoll and calling tick (with the GIL) as
// often. A KeyboardInterrupt, or an exception from tick, calls cancel, waits for work to end and
// is raised. Where no thread can start, work runs on the calling thread, uninterrupted.
void whileWaiting(const std::function<void()>& work, const std::function<void()>& cancel,
                  const std::function<void()>& tick = nullptr)
{
    std::mutex mutex;
    std::condition_variable ended;
    bool done = false, raised = false, shortOfMemory = false;
    {
        py::gil_scoped_release released;
        platform::ThreadGroup group;
        // The size of the programs' own work thread: decoding libraries keep tables on the stack.
        // Work that runs out of memory there ends all the same; the shortage is raised here.
        const int started = group.start(
            1,
            [&](int) {
                try {
                    work();
                } catch (const std::bad_alloc&) {
                    shortOfMemory = true;
                }
                std::lock_guard<std::mutex> lock(mutex);
                done = true;
                ended.notify_all();
            },
            std::size_t(8) << 20);
        if (started == 0) {
            work();
            done = true;
        }
        std::unique_lock<std::mutex> lock(mutex);
        while (!done) {
            if (ended.wait_for(lock, kSignalPoll, [&] { return done; })) break;
            lock.unlock();
            if (!raised) {
                py::gil_scoped_acquire held;
                if (PyErr_CheckSignals() != 0) {
                    raised = true;
                } else if (tick) {
                    try {
                        tick();
                    } catch (py::error_already_set& e) {
                        e.restore();
                        raised = true;
                    }
                }
                if (raised && cancel) cancel();
            }
            lock.lock();
        }
        lock.unlock();
        group.join();
    }
    if (raised) throw py::error_already_set();
    if (shortOfMemory) throw std::bad_alloc();
    if (tick) tick();
}

// Describes pictures[i] into levels + 144 i on up to `workers` threads; failures[i] is set for
// each picture that was not described. The calling thread (holding the GIL on entry) waits
// without it and looks for signals; a KeyboardInterrupt stops the workers after the picture
// each is on and is raised.
void describeAll(const std::vector<Picture>& pictures, std::uint8_t* levels,
                 std::vector<std::optional<Failure>>& failures, int workers, std::uint64_t maxPixels)
{
    Engines& engines = Engines::get();
    if (!engines.started()) throw Failure{"EngineError", engines.error()};
    const std::size_t n = pictures.size();
    failures.assign(n, std::nullopt);
    if (n == 0) return;
    workers = std::max(1, std::min<int>(workers > 0 ? workers : engines.count(), int(n)));
    MemoryBudget budget(kPictureMemory);
    DecodeLimits limits;
    limits.maxPixels = maxPixels;

    std::atomic<std::size_t> next{0};
    std::atomic<bool> stop{false};
    const auto work = [&](int) {
        const int engine = engines.take(stop);
        if (engine < 0) return;
        std::size_t i = n;   // the picture in hand, which a shortage fails
        try {
            ImageDecoder decoder(budget, limits);
            std::vector<int> sums(kSubBlockSumCount);
            for (; !stop && (i = next.fetch_add(1)) < n; i = n) {
                const Picture& p = pictures[i];
                DecodeResult r;
                if (p.kind == Picture::Kind::Path)
                    r = decoder.decode(p.path, sums.data());
                else if (p.kind == Picture::Kind::Bytes)
                    r = decodeBytes(decoder, p, sums.data());
                else
                    r = decodePixels(p.pixels, budget, limits, sums.data());
                if (r.status != DecodeStatus::Decoded) {
                    failures[i] = decodeFailure(r);
                    continue;
                }
                std::uint8_t one[kDescriptorBins];
                std::string error;
                if (!engines.describer().describe(engine, sums.data(), r.n, one, error)) {
                    failures[i] = Failure{"EngineError", error};
                    continue;
                }
                std::memcpy(levels + i * kDescriptorBins, one, kDescriptorBins);
            }
        } catch (const std::bad_alloc&) {
            // The picture in hand fails (its reason fits the string's own buffer, so saying so
            // allocates nothing); what this worker had not begun is left to the others, or
            // reported below.
            if (i < n) failures[i] = Failure{"ResourceError", "out of memory"};
        }
        engines.give(engine);
    };
    whileWaiting(
        [&] {
            platform::ThreadGroup group;
            // Four megabytes: the decoding libraries keep some tables on the stack.
            if (group.start(workers, work, std::size_t(4) << 20) == 0) work(0);
        },
        [&] { stop = true; });
    // A picture no worker reached (out of memory for a worker's buffers).
    for (std::size_t i = next.load(); i < n; ++i)
        if (!failures[i]) failures[i] = Failure{"ResourceError", "out of memory"};
}

// The pictures of a call as the package hands them over: (0, path bytes), (1, bytes-like),
// (2, array of uint8, H x W x 3 or 4, checked by the package).
std::vector<Picture> picturesOf(const py::list& items, std::vector<py::buffer_info>& held)
{
    std::vector<Picture> pictures(items.size());
    held.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) {
        const py::tuple item = items[i].cast<py::tuple>();
        const int kind = item[0].cast<int>();
        Picture& p = pictures[i];
        if (kind == 0) {
            p.kind = Picture::Kind::Path;
            p.path = item[1].cast<std::string>();
        } else if (kind == 1) {
            p.kind = Picture::Kind::Bytes;
            held.push_back(item[1].cast<py::buffer>().request());
            p.bytes = static_cast<const unsigned char*>(held.back().ptr);
            p.byteCount = std::size_t(held.back().size * held.back().itemsize);
        } else {
            p.kind = Picture::Kind::Pixels;
            held.push_back(item[1].cast<py::array>().request());
            const py::buffer_info& b = held.back();
            p.pixels.top = static_cast<const unsigned char*>(b.ptr);
            p.pixels.height = std::uint32_t(b.shape[0]);
            p.pixels.width = std::uint32_t(b.shape[1]);
            p.pixels.rowStep = b.strides[0];
            p.pixels.pixelStep = b.strides[1];
            p.pixels.channelStep = b.strides[2];
        }
    }
    return pictures;
}

py::tuple describeMany(const py::list& items, int workers, std::uint64_t maxPixels)
{
    std::vector<py::buffer_info> held;
    const std::vector<Picture> pictures = picturesOf(items, held);
    py::array_t<std::uint8_t> levels({py::ssize_t(pictures.size()), py::ssize_t(kDescriptorBins)});
    std::memset(levels.mutable_data(), 0, pictures.size() * kDescriptorBins);
    std::vector<std::optional<Failure>> failures;
    describeAll(pictures, levels.mutable_data(), failures, workers, maxPixels);
    py::list errors;
    for (const auto& f : failures) {
        if (f)
            errors.append(py::make_tuple(f->kind, f->reason));
        else
            errors.append(py::none());
    }
    return py::make_tuple(levels, errors);
}

// `cedd-search index` itself: (status, counts, failures, lines). The run's lock, journal and
// atomic write are the command's; Ctrl-C stops it as SIGINT stops the command (the index
// unchanged, what was described kept in the journal for the next run) and is raised.
py::tuple indexRun(const std::string& index, const std::vector<std::string>& paths,
                   const std::vector<std::string>& excludes, int workers, std::optional<std::uint64_t> memory,
                   std::uint64_t maxPixels, py::object progress)
{
    collection::IndexRunOptions options;
    options.index = index;
    options.paths = paths;
    options.excludes = excludes;
    options.workers = workers;
    if (memory) options.memory = *memory;
    options.maxPixels = maxPixels;
    std::atomic<int> cancel{0};
    options.cancel = &cancel;
    // The lines as the command writes them; the progress, taken by tick as often as it looks.
    collection::CollectingReporter messages;
    std::atomic<std::uint64_t> done{0}, total{0};
    messages.onProgress = [&](std::uint64_t d, std::uint64_t t) { total = t, done = d; };
    options.reporter = &messages;
    collection::IndexOutcome outcome;
    std::uint64_t shownDone = UINT64_MAX, shownTotal = UINT64_MAX;
    const auto tick = [&] {
        const std::uint64_t d = done, t = total;
        if (progress.is_none() || (d == shownDone && t == shownTotal)) return;
        shownDone = d, shownTotal = t;
        progress(d, t);
    };
    whileWaiting([&] { outcome = collection::runIndex(options); }, [&] { cancel = 130; }, tick);
    py::dict counts;
    counts["new"] = outcome.added;
    counts["updated"] = outcome.updated;
    counts["unchanged"] = outcome.unchanged;
    counts["removed"] = outcome.removed;
    counts["skipped"] = outcome.skipped;
    counts["failed"] = outcome.failed;
    counts["other"] = outcome.others;
    py::list failures;
    for (const auto& f : outcome.failures) failures.append(py::make_tuple(py::bytes(f.first), f.second));
    return py::make_tuple(outcome.status, counts, failures, messages.lines);
}

// ---------------------------------------------------------------------------------------------
// The index, mapped read-only.

// Runs a search call with its result lines and messages captured, as the command prints them:
// call(reporter, output) returns the outcome's status.
int runCaptured(const std::function<int(collection::Reporter&, search::Output&)>& call, std::string& out,
                std::string& err)
{
    char* outText = nullptr;
    std::size_t outBytes = 0;
    std::FILE* outFile = platform::openMemoryStream(&outText, &outBytes);
    int status = 2;
    collection::CollectingReporter messages;
    if (outFile) {
        search::Output output(outFile);
        status = call(messages, output);
        if (!output.flush() && status == 0) status = 2;
        std::fclose(outFile);
    }
    out.assign(outText ? outText : "", outBytes);
    std::free(outText);
    for (const std::string& line : messages.lines) err += line + "\n";
    return status;
}

// The reason of a command's last message "cedd-search: INDEX: WHY" (or "cedd-search: WHY").
std::string reasonOf(std::string err, const std::string& index)
{
    while (!err.empty() && err.back() == '\n') err.pop_back();
    const std::size_t lineStart = err.rfind("\ncedd-search: ");
    std::string line = err.substr(lineStart == std::string::npos ? 0 : lineStart + 1);
    if (line.rfind("cedd-search: ", 0) == 0) line.erase(0, 13);
    const std::size_t usage = line.find("\nusage:");
    if (usage != std::string::npos) line.erase(usage);
    const std::string about = console::escapeName(index) + ": ";
    if (line.rfind(about, 0) == 0) line.erase(0, about.size());
    return line;
}

class Index {
public:
    explicit Index(const std::string& path) : path_(path)
    {
        std::string error;
        if (!file_.open(path, error)) throw Failure{"IndexFileError", error};
    }

    std::uint64_t count() const { return file_.count(); }

    // N x 144 over the mapping itself, read-only; base is this object, so the mapping lives
    // as long as any view of it.
    static py::array levels(py::object self)
    {
        const Index& ix = self.cast<const Index&>();
        static const std::uint8_t kNone = 0;
        const std::uint8_t* at = ix.count() ? ix.file_.levels(0) : &kNone;
        py::array view(py::dtype::of<std::uint8_t>(), {py::ssize_t(ix.count()), py::ssize_t(kDescriptorBins)},
                       {py::ssize_t(kDescriptorBins), py::ssize_t(1)}, at, self);
        py::detail::array_proxy(view.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
        return view;
    }

    // One field of every entry record, in place: a strided view whose base is this object.
    static py::array field(py::object self, const std::string& name)
    {
        const Index& ix = self.cast<const Index&>();
        static const std::uint64_t kNone = 0;
        const unsigned char* records = ix.count() ? ix.file_.entryInfos() : nullptr;
        std::size_t offset;
        py::dtype type;
        if (name == "size") {
            offset = collection::kEntrySizeAt, type = py::dtype("<u8");
        } else if (name == "mtime") {
            offset = collection::kEntryMtimeAt, type = py::dtype("<i8");
        } else if (name == "width") {
            offset = collection::kEntryWidthAt, type = py::dtype("<u4");
        } else if (name == "height") {
            offset = collection::kEntryHeightAt, type = py::dtype("<u4");
        } else {
            throw py::value_error("no entry field " + name);
        }
        const void* at = records ? static_cast<const void*>(records + offset) : &kNone;
        py::array view(type, {py::ssize_t(ix.count())}, {py::ssize_t(collection::kEntryInfoBytes)}, at, self);
        py::detail::array_proxy(view.ptr())->flags &= ~py::detail::npy_api::NPY_ARRAY_WRITEABLE_;
        return view;
    }

    py::bytes path(std::int64_t i) const
    {
        if (i < 0) i += std::int64_t(count());
        if (i < 0 || std::uint64_t(i) >= count()) throw py::index_error("entry out of range");
        const std::string_view p = file_.path(std::uint64_t(i));
        return py::bytes(p.data(), p.size());
    }

    // The entry whose path is this one, or -1 (paths are in byte order).
    std::int64_t find(const std::string& path) const
    {
        std::uint64_t lo = 0, hi = count();
        while (lo < hi) {
            const std::uint64_t mid = lo + (hi - lo) / 2;
            if (file_.path(mid) < path)
                lo = mid + 1;
            else
                hi = mid;
        }
        return lo < count() && file_.path(lo) == path ? std::int64_t(lo) : -1;
    }

    // query's library call for one descriptor (144 digits), in JSON lines.
    py::bytes query(const std::string& levels, std::optional<std::size_t> k, std::optional<std::string> min,
                    bool turned, int workers) const
    {
        search::QueryOptions options;
        options.index = path_;
        options.queries = {levels};
        if (k) options.k = *k, options.kGiven = true;
        if (min && !(options.leastGiven = options.least.parse(*min)))
            throw py::value_error("min takes a decimal number above 0 and at most 1, not '" + *min + "'");
        options.turned = turned;
        options.format = search::Format::Jsonl;
        return run(options, workers, [](search::QueryOptions& o, collection::Reporter& r, search::Output& out) {
            o.reporter = &r;
            return search::runQuery(o, out).status;
        });
    }

    // duplicates' library call, in JSON lines.
    py::bytes duplicates(const std::string& min, bool groups, bool turned, std::optional<std::string> memory,
                         std::optional<std::string> keep, std::optional<bool> confirm, bool across,
                         const std::vector<std::string>& references, int workers) const
    {
        search::DuplicatesOptions options;
        options.index = path_;
        if (!options.min.parse(min))
            throw py::value_error("min takes a decimal number above 0 and at most 1, not '" + min + "'");
        options.minText = min;
        options.minGiven = true;
        options.groups = groups;
        options.turned = options.rules.turned = turned;
        if (memory && (!console::parseAmount(*memory, options.memory) || options.memory == 0))
            throw py::value_error("memory takes a positive number of bytes (K, M, G allowed), not '" + *memory + "'");
        std::string bad;
        if (keep && !search::parseKeepRules(*keep, options.rules.keep, bad))
            throw py::value_error("keep takes rules of reference, pixels, size, newest, oldest, shortest-path, path; "
                                  "not '" + bad + "'");
        if (confirm) options.confirm = *confirm ? 1 : 0;
        options.rules.across = across;
        options.references = references;
        options.format = search::Format::Jsonl;
        // Scratch files where the command line puts them: the library reads no environment.
        if (const char* dir = std::getenv("TMPDIR"); dir && *dir) options.temp = dir;
        return run(options, workers, [](search::DuplicatesOptions& o, collection::Reporter& r, search::Output& out) {
            o.reporter = &r;
            return search::runDuplicates(o, out).status;
        });
    }

    void verify() const
    {
        std::string error;
        bool ok;
        {
            py::gil_scoped_release released;
            ok = file_.verify(error);
        }
        if (!ok) throw Failure{"IndexFileError", error};
    }

    std::uint32_t engineVersion() const { return file_.engineVersion(); }
    // Empty when this engine made the levels; otherwise the note the commands give.
    std::string otherEngine() const { return collection::otherEngine(file_); }

private:
    // A search call's JSON lines; Ctrl-C sets its cancel flag and is raised, a failed run raises
    // with the command's reason.
    template <class Options, class Call> py::bytes run(Options& options, int workers, Call call) const
    {
        std::atomic<int> cancel{0};
        options.cancel = &cancel;
        options.threads = workers;
        std::string out, err;
        int status = 2;
        whileWaiting(
            [&] {
                status = runCaptured([&](collection::Reporter& r, search::Output& o) { return call(options, r, o); },
                                     out, err);
            },
            [&] { cancel = 130; });
        if (status != 0)
            throw Failure{err.find("memory") != std::string::npos ? "ResourceError" : "IndexFileError",
                          reasonOf(err, path_)};
        return py::bytes(out);
    }

    const std::string path_;
    collection::IndexFile file_;
};

}  // namespace

PYBIND11_MODULE(_cedd, m)
{
    m.doc() = "The compiled part of the cedd package (use the cedd package, not this module).";
    py::register_exception_translator([](std::exception_ptr p) {
        try {
            if (p) std::rethrow_exception(p);
        } catch (const Failure& f) {
            const py::object cls = py::module_::import("cedd").attr(f.kind.c_str());
            PyErr_SetObject(cls.ptr(), py::make_tuple(f.reason).ptr());
        }
    });
    m.attr("__version__") = CEDD_VERSION;
    m.attr("ENGINE_VERSION") = collection::kEngineVersion;
    m.attr("INDEX_FORMAT_VERSION") = collection::kFormatVersion;
    m.def("describe_many", &describeMany, py::arg("items"), py::arg("workers"), py::arg("max_pixels"));
    m.def("index", &indexRun, py::arg("index"), py::arg("paths"), py::arg("excludes"), py::arg("workers"),
          py::arg("memory"), py::arg("max_pixels"), py::arg("progress"));
    py::class_<Index>(m, "Index")
        .def(py::init<const std::string&>())
        .def("__len__", &Index::count)
        .def_property_readonly("levels", &Index::levels)
        .def("field", &Index::field)
        .def("path", &Index::path)
        .def("find", &Index::find)
        .def("query", &Index::query)
        .def("duplicates", &Index::duplicates)
        .def("verify", &Index::verify)
        .def_property_readonly("engine_version", &Index::engineVersion)
        .def_property_readonly("other_engine", &Index::otherEngine);
}
