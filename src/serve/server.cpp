#include "serve/server.h"

#include <httplib.h>
#include <xxhash.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "actions/json_reader.h"
#include "actions/plan.h"
#include "collection/index_file.h"
#include "collection/reporter.h"
#include "collection/walk.h"
#include "console/console.h"
#include "platform/files.h"
#include "platform/platform.h"
#include "search/duplicate_groups.h"
#include "search/image_query.h"
#include "search/output.h"
#include "search/pair_class.h"
#include "search/record_format.h"
#include "search/runs.h"
#include "serve/compression.h"
#include "serve/embedded_files.h"
#include "serve/generations.h"
#include "serve/plan_edit.h"
#include "serve/request_rules.h"
#include "serve/thumbnail.h"
#include "serve/thumbnail_cache.h"
#include "serve/worker_threads.h"

namespace serve {

namespace {

// The page may run its own scripts and styles and show its own images (and pictures it was
// handed as files), and nothing else: no other host, no inline script, no frame around it.
const char* const kContentSecurityPolicy =
    "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; connect-src 'self'; "
    "base-uri 'none'; form-action 'self'; frame-ancestors 'none'";

// --memory shared out, so that together they stay within it: an eighth for the pictures kept,
// an eighth for those being made, a quarter for an upload being decoded, half for a search
// for duplicates.
uint64_t keptPictureBytes(uint64_t memory) { return memory / 8; }
uint64_t pictureMakingBytes(uint64_t memory) { return memory / 8; }
uint64_t uploadBytes(uint64_t memory) { return memory / 4; }
uint64_t duplicatesBytes(uint64_t memory) { return memory / 2; }

// How many parameter sets of duplicates are kept computed, for paging.
constexpr size_t kKeptGroupLists = 8;
constexpr int kDefaultGroupPage = 50;
constexpr int kMostGroupPage = 1000;
constexpr size_t kMostHits = 1000;
// The threads for connections: far more than a page opens at once (a browser opens six), so
// that idle or slow sockets do not keep the page waiting; each is closed after this many
// seconds without a byte.
constexpr size_t kMostWorkerThreads = 256;
constexpr int kReadTimeoutSeconds = 3;

std::string jsonString(const std::string& text)
{
    std::string out;
    search::appendJsonString(out, text);
    return out;
}

// Hands the library a body to send as it is. Given as a body of its own (set_content), a text
// would be compressed by the library, with brotli at its slowest whenever the browser offers
// it (see compression.h); bytes from a provider never are.
void sendBytes(httplib::Response& res, std::shared_ptr<const std::string> bytes, const char* type)
{
    if (bytes->empty()) return res.set_content(std::string(), type);
    const size_t size = bytes->size();
    res.set_content_provider(size, type, [bytes](size_t offset, size_t length, httplib::DataSink& sink) {
        // Never past the body, whatever range reached here (see dropRanges).
        if (offset > bytes->size() || length > bytes->size() - offset) return false;
        return sink.write(bytes->data() + offset, length);
    });
}

// cpp-httplib 0.11 applies a request's Range to a body from a provider unchecked against the
// body's length (a range past its end would send the memory after it). No answer here is
// served in parts: the ranges asked for are dropped before any answer is made, and the whole
// body is sent, as a server may. The request is the library's own object, not a const one.
void dropRanges(const httplib::Request& req) { const_cast<httplib::Request&>(req).ranges.clear(); }

// A text answer, gzipped at a fast level when the browser takes it and it is worth it.
void sendText(const httplib::Request& req, httplib::Response& res, std::string text, const char* type)
{
    res.set_header("Vary", "Accept-Encoding");
    std::string packed;
    if (text.size() >= kSmallestCompressed && takesGzip(req.get_header_value("Accept-Encoding")) &&
        gzipped(text.data(), text.size(), kFastLevel, packed)) {
        res.set_header("Content-Encoding", "gzip");
        text.swap(packed);
    }
    sendBytes(res, std::make_shared<const std::string>(std::move(text)), type);
}

void answerError(httplib::Response& res, int status, const std::string& why)
{
    res.status = status;
    sendBytes(res, std::make_shared<const std::string>("{\"error\": " + jsonString(why) + "}\n"), "application/json");
}

void answerJson(const httplib::Request& req, httplib::Response& res, std::string json)
{
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    sendText(req, res, std::move(json), "application/json");
}

// The lines of a text, without their line ends, read in place: a listing of 100,000 groups
// is not copied line by line.
class TextLines {
public:
    explicit TextLines(std::string text) : text_(std::move(text))
    {
        for (size_t at = 0; at < text_.size();) {
            size_t end = text_.find('\n', at);
            if (end == std::string::npos) end = text_.size();
            starts_.push_back(at);
            ends_.push_back(end);
            at = end + 1;
        }
    }
    size_t size() const { return starts_.size(); }
    std::string_view operator[](size_t i) const
    {
        return std::string_view(text_).substr(starts_[i], ends_[i] - starts_[i]);
    }

private:
    std::string text_;
    std::vector<size_t> starts_, ends_;
};

// The lines of a text, without their line ends.
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    for (size_t at = 0; at < text.size();) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    return lines;
}

std::string joinedMessages(const collection::CollectingReporter& reporter, const std::string& fallback)
{
    std::string text;
    for (const std::string& line : reporter.lines) text += (text.empty() ? "" : "; ") + line;
    return text.empty() ? fallback : text;
}

bool wholeNumber(const std::string& text, uint64_t most, uint64_t& value)
{
    return console::parseWhole(text, value) && value <= most;
}

// The parameters shared by duplicates and the plan, from the query string or a JSON body,
// each as text ("" when not given).
struct GroupParameters {
    std::string min, classes, confirm, keep, turned;
};

// The duplicates options of the parameters; false with why.
bool groupOptions(const GroupParameters& p, search::DuplicatesOptions& d, std::string& why)
{
    d.groups = true;
    d.format = search::Format::Jsonl;
    if (!p.min.empty()) {
        if (!d.min.parse(p.min)) return why = "min takes a decimal number above 0 and at most 1", false;
        d.minText = p.min;
        d.minGiven = true;
    }
    std::string bad;
    if (!p.classes.empty()) {
        if (!search::parseClassList(p.classes, d.checks.classes, bad))
            return why = "class takes same-file, same-bytes, same-picture or similar (comma-separated)", false;
        d.classText = p.classes;
    }
    if (!p.keep.empty()) {
        if (!search::parseKeepRules(p.keep, d.rules.keep, bad))
            return why = "keep takes reference, pixels, size, newest, oldest, shortest-path or path "
                         "(comma-separated)",
                   false;
        d.keepText = p.keep;
    }
    if (!p.confirm.empty()) {
        if (p.confirm != "0" && p.confirm != "1") return why = "confirm takes 0 or 1", false;
        d.confirm = p.confirm == "1";
    }
    if (!p.turned.empty()) {
        if (p.turned != "0" && p.turned != "1") return why = "turned takes 0 or 1", false;
        d.turned = p.turned == "1";
    }
    return true;
}

// A JSON body's field as the text a query string would give: numbers as written, true and
// false as 1 and 0.
std::string keyOf(const GroupParameters& p)
{
    return p.min + "\n" + p.classes + "\n" + p.confirm + "\n" + p.keep + "\n" + p.turned;
}

// The settings the page's duplicates form starts with (web/index.html), as it sends them: the
// groups the first view asks for, searched as soon as the server starts.
const GroupParameters kPageDefaults{"0.95", "same-file,same-bytes,same-picture,similar", "1",
                                    "reference,pixels,size,path", "0"};

std::string fieldText(const actions::JsonValue& body, const char* name)
{
    const actions::JsonValue* v = body.field(name);
    if (!v) return "";
    using Type = actions::JsonValue::Type;
    if (v->type == Type::Bool) return v->boolean ? "1" : "0";
    if (v->type == Type::Number || v->type == Type::String) return v->text;
    return "?";
}

// A search for duplicates ends early when the server stops or the browser that asked has gone
// (a page that asked for other groups, a tab closed, curl's -m): its cores and the lock of
// searches go to the next request instead. The connection is looked at every few
// milliseconds from a thread of its own while the search runs.
class Abandonment {
public:
    Abandonment(const httplib::Request& req, const std::atomic<int>& stopping)
        : Abandonment(platform::acceptedSocket(req.local_port, req.remote_addr, req.remote_port), stopping, nullptr)
    {
    }
    // A search no browser asked for: it ends when the server stops or when ends is set.
    Abandonment(const std::atomic<int>& stopping, const std::atomic<int>& ends) : Abandonment(-1, stopping, &ends) {}
    Abandonment(int socket, const std::atomic<int>& stopping, const std::atomic<int>* ends)
        : socket_(socket), stopping_(stopping), ends_(ends)
    {
        watcher_ = std::thread([this] {
            std::unique_lock<std::mutex> lock(mutex_);
            while (!done_) {
                if (stopping_.load() || (ends_ && ends_->load()) || (socket_ >= 0 && platform::peerGone(socket_))) {
                    flag = 1;
                    return;
                }
                wake_.wait_for(lock, std::chrono::milliseconds(20));
            }
        });
    }
    ~Abandonment()
    {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            done_ = true;
        }
        wake_.notify_all();
        watcher_.join();
    }
    Abandonment(const Abandonment&) = delete;
    Abandonment& operator=(const Abandonment&) = delete;

    std::atomic<int> flag{0};   // the search's cancel flag
    bool stopping() const { return stopping_.load() != 0; }

private:
    const int socket_;
    const std::atomic<int>& stopping_;
    const std::atomic<int>* ends_;
    std::mutex mutex_;
    std::condition_variable wake_;
    bool done_ = false;
    std::thread watcher_;
};

}  // namespace

struct Server::State {
    ServeOptions options;
    std::string cwd, indexPath, planPath;
    Generations generations;
    httplib::Server http;
    platform::ThreadGroup listener;
    std::atomic<bool> listenerShort{false};   // the listener ran out of memory and ended
    std::atomic<bool> listenerEnded{false};
    Served served;
    bool started = false;
    std::atomic<int> stopping{0};   // set by stop(): a search under way ends early
    std::thread warmer;               // the search for the page's first view, at the start
    std::atomic<int> warmEnds{0};     // set when a request wants other groups: that search ends

    // The duplicates searched last, by generation and parameters: paging a view reads them.
    struct GroupList {
        uint64_t generation;
        std::string key;
        std::shared_ptr<const TextLines> groups;
    };
    std::mutex groupsMutex;   // one search at a time: each uses every core
    std::list<GroupList> groupLists;
    std::mutex uploadMutex;   // one upload decoded at a time: together within --memory
    ThumbnailCache pictures;
    // The page's files gzipped once, in the order of kEmbeddedFiles ("" where it is not worth it).
    std::vector<std::shared_ptr<const std::string>> packedFiles;
    // Their ETags: the hash of the bytes, so that a page loaded again costs a 304 a file.
    std::vector<std::string> fileTags;

    explicit State(ServeOptions o, std::string c, std::string index)
        : options(std::move(o)), cwd(std::move(c)), indexPath(index), generations(index),
          pictures(keptPictureBytes(options.memory), options.cache)
    {
    }

    void routes();
    void query(const httplib::Request& req, httplib::Response& res, bool upload);
    void duplicates(const httplib::Request& req, httplib::Response& res);
    void plan(const httplib::Request& req, httplib::Response& res);
    void warm();
    void keepGroups(uint64_t generation, const std::string& key, std::shared_ptr<const TextLines> groups);
    void info(const httplib::Request& req, httplib::Response& res);
    void picture(const httplib::Request& req, httplib::Response& res);
    bool runGroups(const Generation& g, const GroupParameters& p, bool forPlan, Abandonment& watch, std::string& text,
                   int& status, std::string& why);
    std::function<void(search::RecordWriter&, uint32_t)> pictureLinks(uint64_t generation) const
    {
        return [generation](search::RecordWriter& record, uint32_t entry) {
            record.raw("entry", std::to_string(entry));
            record.text("pic", "/pic/" + std::to_string(generation) + "/" + std::to_string(entry));
        };
    }
};

Server::Server(ServeOptions options)
{
    std::string cwd = options.workingDirectory, reason;
    if (cwd.empty() && !platform::workingDirectory(cwd, reason)) cwd = ".";
    const std::string index = collection::absolutePath(cwd, options.index);
    state_ = std::make_unique<State>(std::move(options), cwd, index);
    if (!state_->options.plan.empty()) state_->planPath = collection::absolutePath(cwd, state_->options.plan);
}

Server::~Server() { stop(); }

int Server::port() const { return state_->served.port; }

std::string Server::address() const
{
    return "http://" + urlHost(state_->served.address) + ":" + std::to_string(state_->served.port) +
           "/?token=" + state_->served.token;
}

bool Server::start(std::string& error)
{
    State& s = *state_;
    if (!isAddressLiteral(s.options.bind)) {
        error = "--bind takes an IP address (127.0.0.1, ::1, 0.0.0.0), not '" + s.options.bind + "'";
        return false;
    }
    if (s.options.token.empty()) {
        error = "no token";
        return false;
    }
    std::string why;
    if (!s.generations.open(why)) {
        error = s.options.index + ": " + why;
        return false;
    }
    // A --plan that Save could never write is said at once, not at the first Save.
    if (!s.planPath.empty()) {
        const std::string refused = actions::planReplaceable(s.planPath);
        if (!refused.empty()) {
            error = "--plan " + s.options.plan + ": " + refused;
            return false;
        }
    }
    s.routes();
    const int workers = std::max(1, s.options.workers);
    s.http.new_task_queue = [workers] { return new WorkerThreads(size_t(workers), kMostWorkerThreads); };
    // An upload over the limit is refused from its Content-Length, before its body is read.
    s.http.set_payload_max_length(size_t(s.options.maxUpload));
    // A connection holds a thread while it is open: one that sends nothing for a few seconds,
    // in its head or between requests, is closed, and none is kept for ever.
    s.http.set_read_timeout(kReadTimeoutSeconds);
    s.http.set_keep_alive_timeout(2);
    s.http.set_keep_alive_max_count(100);
    // A response's head and body go in separate writes: without this the body waits for the
    // head's acknowledgement, which the browser delays (40 ms a picture).
    s.http.set_tcp_nodelay(true);
    // The library's default also sets SO_REUSEPORT, which would let a second server share a
    // taken port instead of moving to the next one.
    socket_t listening = INVALID_SOCKET;
    s.http.set_socket_options([&listening](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&yes), sizeof yes);
        listening = sock;
    });
    int port = -1;
    if (s.options.portGiven && s.options.port == 0) {
        port = s.http.bind_to_any_port(s.options.bind);
    } else if (s.options.portGiven) {
        if (s.http.bind_to_port(s.options.bind, s.options.port)) port = s.options.port;
    } else {
        for (int p = s.options.port; p < s.options.port + kPortsTried && p <= 65535 && port < 0; ++p)
            if (s.http.bind_to_port(s.options.bind, p)) port = p;
    }
    if (port <= 0) {
        error = "cannot listen on " + urlHost(s.options.bind) + ":" +
                (s.options.portGiven ? std::to_string(s.options.port)
                                     : std::to_string(s.options.port) + " to " +
                                           std::to_string(s.options.port + kPortsTried - 1)) +
                " (taken, or not an address of this machine)";
        return false;
    }
    // The library listens with a queue of 5 connections: past them a new one waits a second
    // for its SYN to be sent again, for each few that come at once. A longer queue, as the
    // system allows it.
    if (listening != INVALID_SOCKET) ::listen(listening, SOMAXCONN);
    s.served = {s.options.bind, port, s.options.token};
    // The groups of the page's first view are searched at once, before any request can take
    // the lock of searches: a page opened soon after waits only for the rest of that search,
    // and a request for any other groups ends it. A warm-up that runs short of memory, or
    // whose thread cannot start, is only not done: the page searches when asked.
    if (s.options.warm) {
        try {
            s.warmer = std::thread([&s] {
                try {
                    s.warm();
                } catch (const std::bad_alloc&) {
                }
            });
        } catch (const std::system_error&) {
        }
    }
    const int started = s.listener.start(1, [&s](int) {
        try {
            s.http.listen_after_bind();
        } catch (const std::bad_alloc&) {
            s.listenerShort = true;
        }
        s.listenerEnded = true;
    });
    if (started == 0) {
        s.stopping = 1;   // the warm-up goes too
        if (s.warmer.joinable()) s.warmer.join();
        error = "no thread could start to listen";
        return false;
    }
    s.started = true;
    return true;
}

void Server::stop()
{
    State& s = *state_;
    if (!s.started) return;
    s.stopping = 1;
    // The library's stop does nothing until its listener runs: one stopped at once after the
    // start would serve on.
    while (!s.http.is_running() && !s.listenerEnded) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    s.http.stop();
    s.listener.join();
    if (s.warmer.joinable()) s.warmer.join();
    s.started = false;
}

bool Server::ranShort() const { return state_->listenerShort.load(); }

bool makeToken(std::string& token, std::string& error)
{
    unsigned char bytes[16];
    if (!platform::randomBytes(bytes, sizeof bytes, error)) return false;
    static const char kHex[] = "0123456789abcdef";
    token.clear();
    for (const unsigned char b : bytes) token += kHex[b >> 4], token += kHex[b & 15];
    return true;
}

void Server::State::routes()
{
    // Every request meets the rules of request_rules.h before any route sees it, and before
    // a body is read.
    http.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
        dropRanges(req);
        // One Host, one Content-Length: with two, which one a proxy or the rules read is a guess.
        if (req.get_header_value_count("Host") > 1 || req.get_header_value_count("Content-Length") > 1) {
            answerError(res, 400, "a request with two Host or two Content-Length headers");
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        }
        RequestFacts facts;
        facts.method = req.method;
        facts.host = req.get_header_value("Host");
        facts.origin = req.get_header_value("Origin");
        for (size_t k = 0; k < req.get_header_value_count("Cookie"); ++k)
            facts.cookie += (k ? "; " : "") + req.get_header_value("Cookie", k);
        facts.hasToken = req.has_param("token");
        facts.token = req.get_param_value("token");
        std::string why;
        const Admission a = admit(facts, served, why);
        if (a == Admission::Forbidden) {
            answerError(res, 403, why);
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        }
        // A body over the limit is refused from its length, unread (the library would read it
        // all to throw it away); one of unknown length is not taken at all.
        if (req.has_header("Transfer-Encoding")) {
            answerError(res, 411, "a body needs a Content-Length");
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        }
        uint64_t length = 0;
        if (req.has_header("Content-Length") &&
            !wholeNumber(req.get_header_value("Content-Length"), UINT64_MAX / 2, length)) {
            answerError(res, 400, "Content-Length is not a whole number of bytes");
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        }
        if (length > options.maxUpload) {
            answerError(res, 413, "the upload is larger than --max-upload (" + std::to_string(options.maxUpload) +
                                      " bytes)");
            res.set_header("Connection", "close");
            return httplib::Server::HandlerResponse::Handled;
        }
        // No route takes a form: a body sent as one (curl's default type) is the picture or
        // the JSON as it is, not held to the library's 8 KiB limit of forms and never parsed
        // into parameters.
        if (req.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0)
            const_cast<httplib::Request&>(req).headers.erase("Content-Type");
        // An index cut short in place cannot be read without ending the process: the page's
        // own files are still served, the rest waits for a whole index in its place.
        if (req.path.rfind("/api/", 0) == 0 || req.path.rfind("/pic/", 0) == 0) {
            generations.current();
            if (generations.cutShort()) {
                answerError(res, 503,
                            "the index was cut short in place by another program: nothing of it is answered until "
                            "it is written again (as index does, by renaming a new file over it)");
                return httplib::Server::HandlerResponse::Handled;
            }
        }
        if (a == Admission::TokenGiven && req.path == "/" && req.method == "GET") {
            // The token leaves the address bar: the cookie carries it from now on.
            res.status = 303;
            res.set_header("Location", "/");
            res.set_header("Set-Cookie", cookieName(served.port) + "=" + served.token + "; HttpOnly; SameSite=Strict; Path=/");
            return httplib::Server::HandlerResponse::Handled;
        }
        return httplib::Server::HandlerResponse::Unhandled;
    });
    http.set_post_routing_handler([](const httplib::Request&, httplib::Response& res) {
        res.headers.erase("Accept-Ranges");
        const std::pair<const char*, const char*> kHeaders[] = {
            {"Content-Security-Policy", kContentSecurityPolicy},
            {"X-Content-Type-Options", "nosniff"},
            {"Referrer-Policy", "no-referrer"},
        };
        for (const auto& h : kHeaders) {
            res.headers.erase(h.first);
            res.headers.emplace(h.first, h.second);
        }
    });
    http.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
        // Also the answers made before routing: a malformed Range is refused with a range of it kept.
        dropRanges(req);
        if (!res.body.empty() || res.content_length_ > 0) return;
        const int status = res.status;
        answerError(res, status,
                    status == 404   ? "no such page"
                    : status == 413 ? "the upload is larger than --max-upload"
                    : status == 400 ? "a malformed request"
                                    : "the request cannot be answered");
    });
    http.set_exception_handler([](const httplib::Request& req, httplib::Response& res, std::exception_ptr) {
        dropRanges(req);
        answerError(res, 500, "the server ran short of memory or failed");
    });

    for (size_t n = 0; n < kEmbeddedFileCount; ++n) {
        const EmbeddedFile& f = kEmbeddedFiles[n];
        std::string packed;
        if (!compressible(contentTypeOf(f.name)) || f.size < kSmallestCompressed ||
            !gzipped(reinterpret_cast<const char*>(f.data), f.size, kBestLevel, packed))
            packed.clear();
        packedFiles.push_back(std::make_shared<const std::string>(std::move(packed)));
        static const char kHex[] = "0123456789abcdef";
        std::string tag;
        for (uint64_t h = XXH3_64bits(f.data, f.size), k = 0; k < 16; ++k, h >>= 4) tag += kHex[h & 15];
        fileTags.push_back(tag);
    }
    const auto embedded = [this](const httplib::Request& req, httplib::Response& res, const std::string& name) {
        const EmbeddedFile* f = embeddedFile(name);
        if (!f) return answerError(res, 404, "no such page");
        const size_t n = size_t(f - kEmbeddedFiles);
        const char* type = contentTypeOf(name);
        const bool text = compressible(type);
        const bool packed = text && !packedFiles[n]->empty() && takesGzip(req.get_header_value("Accept-Encoding"));
        // Each form of a file has a tag of its own: a cache may hold the gzipped one and the other.
        const std::string tag = "\"" + fileTags[n] + (packed ? "-gz" : "") + "\"";
        res.set_header("Cache-Control", "no-cache");
        res.set_header("ETag", tag);
        if (text) res.set_header("Vary", "Accept-Encoding");
        if (req.get_header_value("If-None-Match") == tag) {
            res.status = 304;
            return;
        }
        if (!text) return res.set_content(reinterpret_cast<const char*>(f->data), f->size, type);
        if (packed) {
            res.set_header("Content-Encoding", "gzip");
            return sendBytes(res, packedFiles[n], type);
        }
        sendBytes(res, std::make_shared<const std::string>(reinterpret_cast<const char*>(f->data), f->size), type);
    };
    http.Get("/", [embedded](const httplib::Request& req, httplib::Response& res) { embedded(req, res, "index.html"); });
    http.Get(R"(/static/(.+))", [embedded](const httplib::Request& req, httplib::Response& res) {
        embedded(req, res, req.matches[1].str());
    });
    http.Get("/api/info", [this](const httplib::Request& req, httplib::Response& res) { info(req, res); });
    http.Get("/api/query", [this](const httplib::Request& req, httplib::Response& res) { query(req, res, false); });
    http.Post("/api/query", [this](const httplib::Request& req, httplib::Response& res) { query(req, res, true); });
    http.Get("/api/duplicates", [this](const httplib::Request& req, httplib::Response& res) { duplicates(req, res); });
    http.Post("/api/plan", [this](const httplib::Request& req, httplib::Response& res) { plan(req, res); });
    http.Get(R"(/pic/([0-9]+)/([0-9]+))", [this](const httplib::Request& req, httplib::Response& res) {
        picture(req, res);
    });
}

void Server::State::picture(const httplib::Request& req, httplib::Response& res)
{
    const std::shared_ptr<const Generation> g = generations.current();
    uint64_t generation = 0, entry = 0;
    if (!wholeNumber(req.matches[1].str(), UINT64_MAX / 2, generation) ||
        !wholeNumber(req.matches[2].str(), UINT64_MAX / 2, entry))
        return answerError(res, 404, "no such picture");
    if (generation != g->number) return answerError(res, 410, "the index changed: reload the page");
    if (entry >= g->index.count()) return answerError(res, 404, "no such picture");
    const std::string size = req.has_param("size") ? req.get_param_value("size") : "thumb";
    if (size != "thumb" && size != "large") return answerError(res, 400, "size takes thumb or large");
    const collection::EntryInfo info = g->index.entry(entry);
    if (info.imported()) return answerError(res, 404, "the entry was imported: no file of it is known");
    const PictureExpectation expected{collection::absolutePath(cwd, std::string(g->index.path(entry))), info.size,
                                      info.mtimeNs};
    const int side = size == "large" ? kLargeSide : kThumbnailSide;
    // The browser's copy is still good while the file is as indexed: nothing is made or read.
    std::string etag = ThumbnailCache::etagOf(expected, side);
    PictureResult made;
    const bool fresh = req.get_header_value("If-None-Match") == "\"" + etag + "\"";
    if (fresh) {
        if (stillAsIndexed(expected, made)) made.status = PictureStatus::Ok;
    } else {
        made = pictures.get(expected, side, pictureMakingBytes(options.memory), options.maxPixels, etag);
    }
    switch (made.status) {
    case PictureStatus::Ok: break;
    case PictureStatus::Changed: return answerError(res, 409, "changed since indexed");
    case PictureStatus::TooLarge: return answerError(res, 422, made.reason);
    case PictureStatus::Unreadable: return answerError(res, 404, made.reason);
    }
    const std::string tag = "\"" + etag + "\"";
    res.set_header("ETag", tag);
    res.set_header("Cache-Control", "private, max-age=86400");
    if (fresh) {
        res.status = 304;
        return;
    }
    res.status = 200;
    res.set_content(made.jpeg, "image/jpeg");
}

void Server::State::info(const httplib::Request& req, httplib::Response& res)
{
    const std::shared_ptr<const Generation> g = generations.current();
    answerJson(req, res, "{\"generation\": " + std::to_string(g->number) + ", \"index\": " + jsonString(indexPath) +
                        ", \"entries\": " + std::to_string(g->index.count()) +
                        ", \"plan\": " + (planPath.empty() ? std::string("null") : jsonString(planPath)) +
                        ", \"max_upload\": " + std::to_string(options.maxUpload) + "}\n");
}

void Server::State::query(const httplib::Request& req, httplib::Response& res, bool upload)
{
    const std::shared_ptr<const Generation> g = generations.current();
    search::QueryOptions q;
    uint64_t k = 10;
    if (req.has_param("k") && (!wholeNumber(req.get_param_value("k"), kMostHits, k) || k == 0))
        return answerError(res, 400, "k takes a whole number from 1 to " + std::to_string(kMostHits));
    q.k = size_t(k);
    q.kGiven = true;
    if (req.has_param("min")) {
        if (!q.least.parse(req.get_param_value("min")))
            return answerError(res, 400, "min takes a decimal number above 0 and at most 1");
        q.leastGiven = true;
    }
    const std::string turned = req.get_param_value("turned");
    if (req.has_param("turned") && turned != "0" && turned != "1") return answerError(res, 400, "turned takes 0 or 1");
    q.turned = turned == "1";

    uint8_t levels[search::kLevels];
    if (upload) {
        if (req.body.empty()) return answerError(res, 400, "no picture was sent");
        const std::string other = collection::otherEngine(g->index);
        if (!other.empty())
            return answerError(res, 409, "the index's " + other + ": a picture cannot be compared with them");
        std::string why;
        platform::MemoryFile file;
        if (const int e = file.hold(req.body.data(), req.body.size()))
            return answerError(res, 500, "cannot hold the upload to decode it: " + platform::errorText(e));
        bool described;
        {
            std::lock_guard<std::mutex> lock(uploadMutex);
            described = search::describeImageFileWithin(file.path(), levels, why, uploadBytes(options.memory),
                                                        options.maxPixels, "the quarter of --memory for an upload");
        }
        if (!described) return answerError(res, 422, why);
    } else {
        uint64_t generation = 0, entry = 0;
        if (!wholeNumber(req.get_param_value("gen"), UINT64_MAX / 2, generation) ||
            !wholeNumber(req.get_param_value("entry"), UINT64_MAX / 2, entry))
            return answerError(res, 400, "a query names entry=N and gen=G");
        if (generation != g->number) return answerError(res, 410, "the index changed: reload the page");
        if (entry >= g->index.count()) return answerError(res, 404, "no such entry");
        std::copy_n(g->index.levels(entry), search::kLevels, levels);
    }
    // The levels as a descriptor word: query answers it as the command line answers one.
    std::string word;
    for (const uint8_t level : levels) word += char('0' + level);
    q.queries = {word};
    q.index = indexPath;
    q.opened = &g->index;
    q.memory = uploadBytes(options.memory);
    q.format = search::Format::Jsonl;
    q.workingDirectory = cwd;
    q.kernel = options.kernel;
    q.threads = options.threads;
    q.memberTail = pictureLinks(g->number);
    collection::CollectingReporter reporter;
    q.reporter = &reporter;
    search::Output out(nullptr);
    if (search::runQuery(q, out).status != collection::kExitOk)
        return answerError(res, 500, joinedMessages(reporter, "the query failed"));
    std::string json = "{\"generation\": " + std::to_string(g->number) + ", \"hits\": [";
    const std::vector<std::string> hits = linesOf(out.text());
    for (size_t h = 0; h < hits.size(); ++h) json += (h ? ", " : "") + hits[h];
    answerJson(req, res, json + "]}\n");
}

bool Server::State::runGroups(const Generation& g, const GroupParameters& p, bool forPlan, Abandonment& watch,
                              std::string& text, int& status, std::string& why)
{
    search::DuplicatesOptions d;
    if (!groupOptions(p, d, why)) return status = 400, false;
    d.index = indexPath;
    d.opened = &g.index;
    d.memory = duplicatesBytes(options.memory);
    d.cancel = &watch.flag;
    d.temp = options.temp;
    d.workingDirectory = cwd;
    d.kernel = options.kernel;
    d.threads = options.threads;
    if (forPlan) d.planOnOutput = true;
    else d.memberTail = pictureLinks(g.number);
    collection::CollectingReporter reporter;
    d.reporter = &reporter;
    search::Output out(nullptr);
    // Given up while it waited for the search before it: not started at all.
    const int ran = watch.flag.load() ? collection::kRunInterrupted : search::runDuplicates(d, out).status;
    if (ran == collection::kRunInterrupted) {
        why = watch.stopping() ? "the server is stopping" : "the request was given up";
        return status = 503, false;
    }
    if (ran != collection::kExitOk) {
        why = joinedMessages(reporter, "the search for duplicates failed");
        return status = 500, false;
    }
    text = std::move(out.text());
    return true;
}

void Server::State::duplicates(const httplib::Request& req, httplib::Response& res)
{
    const std::shared_ptr<const Generation> g = generations.current();
    const GroupParameters p{req.get_param_value("min"), req.get_param_value("class"), req.get_param_value("confirm"),
                            req.get_param_value("keep"), req.get_param_value("turned")};
    uint64_t offset = 0, limit = kDefaultGroupPage;
    if (req.has_param("offset") && !wholeNumber(req.get_param_value("offset"), UINT32_MAX, offset))
        return answerError(res, 400, "offset takes a whole number");
    if (req.has_param("limit") && !wholeNumber(req.get_param_value("limit"), kMostGroupPage, limit))
        return answerError(res, 400, "limit takes a whole number up to " + std::to_string(kMostGroupPage));
    if (req.has_param("gen")) {
        uint64_t generation = 0;
        if (!wholeNumber(req.get_param_value("gen"), UINT64_MAX / 2, generation) || generation != g->number)
            return answerError(res, 410, "the index changed: reload the page");
    }
    const std::string key = keyOf(p);
    if (key != keyOf(kPageDefaults)) warmEnds = 1;
    std::shared_ptr<const TextLines> groups;
    Abandonment watch(req, stopping);
    {
        std::lock_guard<std::mutex> lock(groupsMutex);
        for (auto it = groupLists.begin(); it != groupLists.end(); ++it)
            if (it->generation == g->number && it->key == key) {
                groups = it->groups;
                groupLists.splice(groupLists.begin(), groupLists, it);
                break;
            }
        if (!groups) {
            std::string text, why;
            int status = 500;
            if (!runGroups(*g, p, false, watch, text, status, why)) return answerError(res, status, why);
            groups = std::make_shared<const TextLines>(std::move(text));
            keepGroups(g->number, key, groups);
        }
    }
    std::string json = "{\"generation\": " + std::to_string(g->number) + ", \"total\": " +
                       std::to_string(groups->size()) + ", \"groups\": [";
    for (size_t n = size_t(offset); n < groups->size() && n < size_t(offset + limit); ++n)
        json.append(n > offset ? ", " : "").append((*groups)[n]);
    answerJson(req, res, json + "]}\n");
}

// With groupsMutex held.
void Server::State::keepGroups(uint64_t generation, const std::string& key,
                               std::shared_ptr<const TextLines> groups)
{
    // Lists of an older generation are of no more use.
    groupLists.remove_if([&](const GroupList& l) { return l.generation != generation; });
    groupLists.push_front({generation, key, std::move(groups)});
    if (groupLists.size() > kKeptGroupLists) groupLists.pop_back();
}

void Server::State::warm()
{
    const std::shared_ptr<const Generation> g = generations.current();
    Abandonment watch(stopping, warmEnds);
    std::lock_guard<std::mutex> lock(groupsMutex);
    const std::string key = keyOf(kPageDefaults);
    for (const GroupList& l : groupLists)
        if (l.generation == g->number && l.key == key) return;
    std::string text, why;
    int status = 0;
    // A search that fails or ends early leaves nothing: the first view searches itself.
    if (runGroups(*g, kPageDefaults, false, watch, text, status, why))
        keepGroups(g->number, key, std::make_shared<const TextLines>(std::move(text)));
}

void Server::State::plan(const httplib::Request& req, httplib::Response& res)
{
    const std::shared_ptr<const Generation> g = generations.current();
    actions::JsonValue body;
    std::string why;
    if (!actions::parseJson(req.body, body, why) || body.type != actions::JsonValue::Type::Object)
        return answerError(res, 400, "the plan's choices are not a JSON object: " + why);
    // The choices were made on groups of one index: on any other the same group numbers are
    // other pictures, so a plan without its generation, or of another, is never written.
    uint64_t generation = 0;
    if (!body.field("generation") || !wholeNumber(fieldText(body, "generation"), UINT64_MAX / 2, generation))
        return answerError(res, 400, "the plan's choices name no generation of the index");
    if (generation != g->number)
        return answerError(res, 410, "the index changed after the groups were shown: the plan was not saved; "
                                     "review the groups of the new index");
    const GroupParameters p{fieldText(body, "min"), fieldText(body, "class"), fieldText(body, "confirm"),
                            fieldText(body, "keep"), fieldText(body, "turned")};
    std::vector<GroupChoice> choices;
    const actions::JsonValue* groups = body.field("groups");
    if (!groups || groups->type != actions::JsonValue::Type::Array)
        return answerError(res, 400, "the plan's choices have no list of groups");
    for (const actions::JsonValue& item : groups->items) {
        GroupChoice c;
        const actions::JsonValue* keeper = item.field("keeper");
        const actions::JsonValue* unmarked = item.field("unmarked");
        const actions::JsonValue* shown = item.field("members");
        if (!wholeNumber(fieldText(item, "group"), UINT32_MAX, c.group) || !keeper ||
            keeper->type != actions::JsonValue::Type::String ||
            (unmarked && unmarked->type != actions::JsonValue::Type::Array) || !shown ||
            shown->type != actions::JsonValue::Type::Array)
            return answerError(res, 400,
                               "each group chosen has a group number, a keeper, the members shown and a list unmarked");
        c.keeper = keeper->text;
        for (const actions::JsonValue& path : shown->items) {
            if (path.type != actions::JsonValue::Type::String) return answerError(res, 400, "members lists paths");
            c.shown.push_back(path.text);
        }
        if (unmarked)
            for (const actions::JsonValue& path : unmarked->items) {
                if (path.type != actions::JsonValue::Type::String)
                    return answerError(res, 400, "unmarked lists paths");
                c.unmarked.push_back(path.text);
            }
        choices.push_back(std::move(c));
    }
    std::string text, edited;
    int status = 500;
    if (keyOf(p) != keyOf(kPageDefaults)) warmEnds = 1;
    {
        Abandonment watch(req, stopping);
        std::lock_guard<std::mutex> lock(groupsMutex);
        if (!runGroups(*g, p, true, watch, text, status, why)) return answerError(res, status, why);
    }
    size_t kept = 0;
    if (!editPlan(text, choices, edited, kept, why)) return answerError(res, 400, why);
    if (planPath.empty()) {
        res.status = 200;
        res.set_header("Cache-Control", "no-store");
        res.set_header("Content-Disposition", "attachment; filename=\"duplicates.plan\"");
        sendText(req, res, std::move(edited), "application/x-ndjson");
        return;
    }
    // Only a plan is replaced: a file of the user's put in its place since the start stays.
    const std::string refused = actions::planReplaceable(planPath);
    if (!refused.empty()) return answerError(res, 409, planPath + ": " + refused + "; it was not replaced");
    platform::AtomicFile file;
    std::string error;
    if (!file.create(planPath, error) || !file.write(edited.data(), edited.size()) || !file.commit(error))
        return answerError(res, 500, "cannot write " + planPath + ": " + (error.empty() ? "write failed" : error));
    answerJson(req, res, "{\"written\": " + jsonString(planPath) + ", \"groups\": " + std::to_string(kept) + "}\n");
}

}  // namespace serve
