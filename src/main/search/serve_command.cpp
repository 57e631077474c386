// cedd-search serve: words in, a serve::Server started, its address out, until Ctrl-C.
#include <chrono>
#include <thread>

#include "console/console.h"
#include "main/search/subcommands.h"
#include "serve/request_rules.h"
#include "serve/server.h"

namespace frontend {

namespace {
// Declared ahead of its body because the two need each other: the table entry below stores this
// function's address, and the body names kServeCommand when it reports a usage error.
int serveCommand(const Parsed& args, const FrontEnd& frontEnd);
}

// A const at namespace scope is private to its file unless declared extern, and other files need
// this entry. The last of the two closing flags, stopsOnSignal, matters most here: with it Ctrl-C
// sets the cancel flag that the wait loop polls, where otherwise the process would end at once and
// server.stop() would not run.
extern const Command kServeCommand = {
    "serve",
    "INDEX",
    1,
    1,
    "show the index's pictures in a browser: search by picture, review duplicate groups",
    "Serves a page on this machine (127.0.0.1 unless --bind says otherwise) and prints the address to open, "
    "with a secret token in it; the first request with the token sets a cookie that the page's later requests "
    "carry. The page searches by a picture dropped on it or by one of the index's pictures, and shows the "
    "groups of duplicates --groups side by side, where a person chooses the keeper, unmarks members and skips "
    "groups, then saves the plan for resolve (to --plan, or as a download). It serves only the index's "
    "entries, as JPEGs made from their files while they are as indexed, and the results of query and "
    "duplicates; it deletes and moves nothing. An index written anew under the same name is taken at the "
    "next request. Runs until Ctrl-C or SIGTERM, and then exits 0.",
    {
        {"--port", 0, "N", "the port; 0 picks any free one", "8470, or the next free one"},
        {"--bind", 0, "ADDR",
         "the address to listen on; any other than a loopback one lets anyone who can reach it and has the "
         "token see the pictures",
         "127.0.0.1"},
        {"--plan", 0, "PLAN", "where Save plan writes the plan (replacing only a plan file)",
         "none: the page downloads it"},
        {"--memory", 0, "BYTES",
         "the most heap the server takes (K, M, G suffixes): half for a search for duplicates, a quarter for "
         "decoding an upload, an eighth each for making pictures and keeping them",
         "2G"},
        {"--max-pixels", 0, "N", "refuse a picture of more than N pixels", "400000000"},
        {"--max-upload", 0, "BYTES", "the largest picture file a search by upload accepts", "64M"},
        {"--cache", 0, "DIR", "keep the thumbnails made in DIR too, for the next run", "memory only"},
    },
    "cedd-search serve photos.idx\n"
    "cedd-search serve photos.idx --plan photos.plan --port 0",
    serveCommand,
    true,
    true,
};

namespace {

int serveCommand(const Parsed& args, const FrontEnd& frontEnd)
{
    serve::ServeOptions options;
    // The number alone cannot tell a port that was asked for from the default, since --port may
    // name the same one, so the server is told which it was.
    options.portGiven = args.has("--port");
    // The range keeps the cast to int exact; 0 is let through because it asks for any free port.
    options.port = int(args.number("--port", 0, 65535, uint64_t(options.port)));
    options.bind = args.text("--bind", options.bind);
    if (!serve::isAddressLiteral(options.bind))
        args.refuse("--bind takes an IP address (127.0.0.1, ::1, 0.0.0.0), not '" + console::escapeName(options.bind) +
                    "'");
    options.plan = args.text("--plan");
    // An absent --plan and an empty one both read as "", and only has() tells them apart; without
    // this check an empty name would quietly mean no plan file.
    if (args.has("--plan") && options.plan.empty()) args.refuse("--plan needs a file");
    options.memory = args.bytes("--memory", options.memory);
    options.maxPixels = args.number("--max-pixels", 1, UINT64_MAX, options.maxPixels);
    options.maxUpload = args.bytes("--max-upload", options.maxUpload);
    options.cache = args.text("--cache");
    if (args.has("--cache") && options.cache.empty()) args.refuse("--cache needs a directory");
    // The getters and refuse() only record a problem, and the first one is kept: --port 70000 with
    // an empty --plan reports the port. This one check therefore covers all the options, and has
    // to come before anything is started.
    if (!args.problem().empty()) return usageError(kServeCommand, frontEnd, args.problem());
    options.index = args.operands[0];
    options.kernel = frontEnd.kernel;
    options.threads = frontEnd.threads;
    // The search reads no environment: the command line's default for scratch files.
    if (const char* dir = std::getenv("TMPDIR"); dir && *dir) options.temp = dir;

    std::string error;
    // The token has to be in options before the server is constructed from them.
    if (!serve::makeToken(options.token, error)) {
        std::fprintf(frontEnd.err, "cedd-search: no random token: %s\n", error.c_str());
        return collection::kExitRunError;
    }
    // Worked out here but printed only after start() succeeds, so a server that never listened
    // warns of no exposure.
    const std::string warning = serve::exposureWarning(options.bind);
    serve::Server server(options);
    if (!server.start(error)) {
        std::fprintf(frontEnd.err, "cedd-search: %s\n", console::escapeName(error).c_str());
        return collection::kExitRunError;
    }
    if (!warning.empty()) std::fprintf(frontEnd.err, "cedd-search: warning: %s\n", warning.c_str());
    // Only the address goes to out; warnings and the serving line go to err, so a script can read
    // the address from standard output.
    std::fprintf(frontEnd.out, "%s\n", server.address().c_str());
    // A server whose address (and token) nobody could read serves nobody: it stops at once.
    if (checkOutput(frontEnd, collection::kExitOk) != collection::kExitOk) {
        server.stop();
        return collection::kExitRunError;
    }
    std::fprintf(frontEnd.err, "cedd-search: serving %s; Ctrl-C stops\n", console::escapeName(args.operands[0]).c_str());
    std::fflush(frontEnd.err);
    // This thread only waits, waking every 100 ms to look at the cancel flag and at ranShort().
    // With no cancel flag (a null pointer), running out of memory is the one thing that ends the
    // loop.
    while (!(frontEnd.cancel && frontEnd.cancel->load() != 0) && !server.ranShort())
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // Ctrl-C is how a server is meant to end: its work was answering, and it is done.
    server.stop();
    // The loop does not say which condition ended it, so ranShort() is asked again; a shortage of
    // memory counts as a failure even when Ctrl-C came as well.
    if (server.ranShort()) {
        std::fprintf(frontEnd.err, "cedd-search: out of memory; the server stopped\n");
        std::fflush(frontEnd.err);
        return collection::kExitRunError;
    }
    return collection::kExitOk;
}

}  // namespace

}  // namespace frontend
