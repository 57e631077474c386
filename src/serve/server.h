#pragma once
// `cedd-search serve` as a library: a local HTTP server (cpp-httplib) that shows one index's
// pictures to a browser, searches by picture and lets a person review duplicate groups into a
// plan for resolve. It answers only what the index holds: its entries' pictures re-encoded
// as JPEG, the JSON of query and duplicates, and a plan written only to the file it was
// given. It never prints, exits or installs handlers: the command does that.

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "collection/reporter.h"
#include "search/dot.h"

namespace serve {

constexpr int kDefaultPort = 8470;
// How many ports after the default one are tried when it is taken.
constexpr int kPortsTried = 32;

struct ServeOptions {
    std::string index;          // as given; relative to workingDirectory
    std::string bind = "127.0.0.1";   // an address literal
    int port = kDefaultPort;    // 0: any free one
    bool portGiven = false;     // exactly this port; else the default or the next free one
    std::string plan;           // where "Save plan" writes; empty: the page downloads it
    std::uint64_t memory = collection::kDefaultMemory;   // all the server takes, shared out in server.cpp
    std::uint64_t maxPixels = 400000000;
    std::uint64_t maxUpload = std::uint64_t(64) << 20;
    std::string cache;          // thumbnails on disk too; empty: in memory only
    std::string token;          // the secret of the printed address
    int workers = 8;            // requests answered at once
    std::string workingDirectory;   // what index and plan are relative to; empty: the process's
    std::string temp;           // the duplicates search's scratch files; empty: the system's
    search::DotKernel kernel = search::bestDotKernel();
    int threads = 0;            // of a search; 0: every usable core
    bool warm = true;           // search the page's first duplicates view at the start
};

class Server {
public:
    explicit Server(ServeOptions options);
    ~Server();
    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;

    // Maps the index, binds and starts answering on threads of its own; false with the reason.
    bool start(std::string& error);
    int port() const;
    // What to open: http://ADDR:PORT/?token=TOKEN.
    std::string address() const;
    // Stops answering (requests under way finish) and waits for the threads.
    void stop();
    // Whether the thread that listens ran out of memory, which ended the answering.
    bool ranShort() const;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// A token of 32 hexadecimal digits from the system's random source; false with the reason.
bool makeToken(std::string& token, std::string& error);

}  // namespace serve
