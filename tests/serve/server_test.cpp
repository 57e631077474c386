// cedd-search serve without a browser: its request rules as a table, then the server on the
// loopback address answering a made collection as the page asks it, under hostile requests,
// many at once, and with its index replaced underneath.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <thread>
#include <tuple>
#include <vector>

#include "actions/json_reader.h"
#include "search/runs.h"
#include "serve/compression.h"
#include "serve/plan_edit.h"
#include "serve/request_rules.h"
#include "serve/server.h"
#include "support/bmp_writer.h"
#include "support/run_capture.h"
#include "support/search_run.h"

namespace {

// The token the fixture hands to the server and the tests send back, in a cookie or as the token
// parameter. It is fixed so that a test can write out the cookie and the expected Set-Cookie
// header in full.
const char* const kToken = "0123456789abcdef0123456789abcdef";

// Calls admit() directly, with no socket, so that the rules can be checked for bind addresses the
// machine may not have. Allowed needs a fitting Host and the cookie, TokenGiven the token in place
// of the cookie, and a POST needs the page's own Origin on top. Many refused rows change one thing
// from an allowed row, so a failing row points at the rule that moved.
TEST(ServeRules, HostCookieTokenAndOriginAsATable)
{
    // The Host accepted depends on the address bound: loopback also answers to localhost, the
    // wildcard takes an address but no name, and the LAN address takes itself but not localhost. A
    // page on a foreign name that resolves to this machine sends that name as its Host, and
    // refusing names is what shuts it out.
    const serve::Served loop{"127.0.0.1", 8470, kToken};
    const serve::Served six{"::1", 8470, kToken};
    const serve::Served any{"0.0.0.0", 8470, kToken};
    const serve::Served lan{"192.168.1.5", 8470, kToken};
    // Browsers do not keep cookies apart by port, so the name carries the port and two servers on
    // one machine do not overwrite each other's cookie. The rows with cedd_8471 and x=cedd_8470=
    // show that the right token under another port's name, or with the name inside a value, does
    // not count.
    const std::string good = std::string("cedd_8470=") + kToken;
    using A = serve::Admission;
    // hasToken tells a request with an empty token parameter from one that has none, as token is
    // "" in both. served refers to one of the four locals above.
    const struct {
        const char* name;
        const serve::Served& served;
        const char* method;
        std::string host, origin, cookie, token;
        bool hasToken;
        A expected;
    } kCases[] = {
        {"cookie", loop, "GET", "127.0.0.1:8470", "", good, "", false, A::Allowed},
        {"token sets the cookie", loop, "GET", "127.0.0.1:8470", "", "", kToken, true, A::TokenGiven},
        {"localhost on loopback", loop, "GET", "localhost:8470", "", good, "", false, A::Allowed},
        {"LOCALHOST in capitals", loop, "GET", "LocalHost:8470", "", good, "", false, A::Allowed},
        {"cookie among others", loop, "GET", "127.0.0.1:8470", "", "a=b; " + good + "; c=d", "", false, A::Allowed},
        {"no cookie, no token", loop, "GET", "127.0.0.1:8470", "", "", "", false, A::Forbidden},
        {"wrong token", loop, "GET", "127.0.0.1:8470", "", "", "0123456789abcdef0123456789abcdee", true, A::Forbidden},
        {"empty token", loop, "GET", "127.0.0.1:8470", "", "", "", true, A::Forbidden},
        {"token prefix", loop, "GET", "127.0.0.1:8470", "", "", "0123456789abcdef", true, A::Forbidden},
        {"another port's cookie", loop, "GET", "127.0.0.1:8470", "", std::string("cedd_8471=") + kToken, "", false,
         A::Forbidden},
        {"cookie name as a value", loop, "GET", "127.0.0.1:8470", "", std::string("x=cedd_8470=") + kToken, "", false,
         A::Forbidden},
        {"no Host", loop, "GET", "", "", good, "", false, A::Forbidden},
        {"Host without port", loop, "GET", "127.0.0.1", "", good, "", false, A::Forbidden},
        {"Host of another port", loop, "GET", "127.0.0.1:8471", "", good, "", false, A::Forbidden},
        {"rebinding: a name", loop, "GET", "evil.example:8470", "", good, "", false, A::Forbidden},
        {"rebinding: localhost below a name", loop, "GET", "localhost.evil.example:8470", "", good, "", false,
         A::Forbidden},
        {"rebinding: a name ending in the address", loop, "GET", "x127.0.0.1:8470", "", good, "", false, A::Forbidden},
        {"another loopback address", loop, "GET", "127.0.0.2:8470", "", good, "", false, A::Forbidden},
        {"user info in Host", loop, "GET", "a@127.0.0.1:8470", "", good, "", false, A::Forbidden},
        {"IPv6 loopback", six, "GET", "[::1]:8470", "", good, "", false, A::Allowed},
        {"IPv6 without brackets", six, "GET", "::1:8470", "", good, "", false, A::Forbidden},
        {"localhost on IPv6 loopback", six, "GET", "localhost:8470", "", good, "", false, A::Allowed},
        {"every interface: an address", any, "GET", "10.0.0.7:8470", "", good, "", false, A::Allowed},
        {"every interface: a name", any, "GET", "photos.example:8470", "", good, "", false, A::Forbidden},
        {"every interface: localhost", any, "GET", "localhost:8470", "", good, "", false, A::Forbidden},
        {"a LAN address: as bound", lan, "GET", "192.168.1.5:8470", "", good, "", false, A::Allowed},
        {"a LAN address: localhost", lan, "GET", "localhost:8470", "", good, "", false, A::Forbidden},
        {"POST from the page", loop, "POST", "127.0.0.1:8470", "http://127.0.0.1:8470", good, "", false, A::Allowed},
        {"POST from localhost", loop, "POST", "localhost:8470", "http://localhost:8470", good, "", false, A::Allowed},
        {"POST without Origin", loop, "POST", "127.0.0.1:8470", "", good, "", false, A::Forbidden},
        {"POST from another site", loop, "POST", "127.0.0.1:8470", "http://evil.example", good, "", false,
         A::Forbidden},
        {"POST from another port", loop, "POST", "127.0.0.1:8470", "http://127.0.0.1:8471", good, "", false,
         A::Forbidden},
        {"POST from https", loop, "POST", "127.0.0.1:8470", "https://127.0.0.1:8470", good, "", false, A::Forbidden},
        {"POST from null", loop, "POST", "127.0.0.1:8470", "null", good, "", false, A::Forbidden},
        {"POST with origin but no cookie", loop, "POST", "127.0.0.1:8470", "http://127.0.0.1:8470", "", "", false,
         A::Forbidden},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.name);
        serve::RequestFacts facts{c.method, c.host, c.origin, c.cookie, c.token, c.hasToken};
        std::string why;
        // The reason is part of the contract: why stays empty for Allowed and TokenGiven and is
        // filled for Forbidden. It is a fresh string for each row, so an earlier reason cannot
        // pass for this one.
        EXPECT_EQ(int(serve::admit(facts, c.served, why)), int(c.expected));
        EXPECT_EQ(why.empty(), c.expected != A::Forbidden);
    }
}

// A picture of its own for each seed: stripes of the seed's width, angle and colours.
Bgr striped(unsigned x, unsigned y, unsigned seed)
{
    // A slanted coordinate divided by the stripe width, modulo the three colours. For seed 1 the
    // coordinate is 2x + y and the width 7: pixel (0,0) is in band 0, (4,0) gives 8 / 7 = 1 and
    // (7,0) gives 14 / 7 = 2. Without the + 1 a seed such as 15, divisible by both 3 and 5, would
    // give one flat colour.
    const unsigned band = ((x * (seed % 3 + 1) + y * (seed % 5)) / (6 + seed % 7)) % 3;
    // The product is cut to its low eight bits: seed 1 gives 53, seed 5 gives 265 - 256 = 9. The
    // colour depends on the arguments alone, so a run of the tests makes the same pictures again.
    const unsigned char c = static_cast<unsigned char>(seed * 53);
    const Bgr colours[3] = {{c, static_cast<unsigned char>(255 - c), 40},
                            {20, static_cast<unsigned char>(c / 2), 230},
                            {static_cast<unsigned char>(seed * 97), 200, static_cast<unsigned char>(seed * 31)}};
    return colours[band];
}

// A collection with two groups of copies: a0 twice, a1 three times, and four pictures alone.
void makeCollection(const TempDir& work, const std::string& dir, unsigned seedBase)
{
    // copy_file fails when the directory of its target is missing, so both are made first.
    std::filesystem::create_directories(work.file(dir + "/copy"));
    std::filesystem::create_directories(work.file(dir + "/more"));
    // Seeds run from seedBase to seedBase + 5. The bases in use, 1 and 100, give 1 to 6 and 100 to
    // 105, so the two collections share no seed, and seed 40, with which a test rewrites a file,
    // is in neither.
    for (unsigned s = 0; s < 6; ++s)
        writeFile(work.file(dir + "/a" + std::to_string(s) + ".bmp"),
                  makeBmp(160, 120, [&](unsigned x, unsigned y) { return striped(x, y, seedBase + s); }));
    // With these three copies there are nine files, entries 0 to 8 of the index. Tests rely on the
    // numbers: 0 is a0.bmp, 1 is a1.bmp, 2 is a2.bmp and 6 is copy/a0.bmp. A file added or renamed
    // here can shift them, and changes the count /api/info is checked for.
    std::filesystem::copy_file(work.file(dir + "/a0.bmp"), work.file(dir + "/copy/a0.bmp"));
    std::filesystem::copy_file(work.file(dir + "/a1.bmp"), work.file(dir + "/copy/a1.bmp"));
    std::filesystem::copy_file(work.file(dir + "/a1.bmp"), work.file(dir + "/more/a1.bmp"));
}

// A running server over a fresh collection, together with what a client needs to be let in:
// cookie, Origin and timeouts. The constructor makes the pictures, indexes them with the command
// and then starts the server on that index, in this order. Members are destroyed in reverse, so
// the server goes before the directory it works in.
struct Fixture {
    TempDir work;
    std::unique_ptr<serve::Server> server;
    std::string host;

    // adjust sees the options last, just before the server is built from them, so it can replace
    // what was set here, even the index. The indexing has already run by then: a test that lowers
    // maxPixels or memory limits the server alone. The checks are EXPECT because a constructor
    // cannot use ASSERT.
    explicit Fixture(std::uint64_t maxUpload = std::uint64_t(64) << 20, const std::string& plan = "",
                     const std::function<void(serve::ServeOptions&)>& adjust = nullptr)
    {
        makeCollection(work, "pics", 1);
        EXPECT_EQ(runSearch(work, "index idx pics").status, 0);
        serve::ServeOptions options;
        options.index = "idx";
        options.workingDirectory = work.path;
        // Port 0 has the system pick a free port, so fixtures do not collide. The number is known
        // only after start(), which is why host is set at the end and the cookie's name is built
        // from server->port().
        options.port = 0;
        options.portGiven = true;
        options.token = kToken;
        options.maxUpload = maxUpload;
        options.plan = plan;
        options.threads = 2;
        if (adjust) adjust(options);
        server = std::make_unique<serve::Server>(options);
        std::string error;
        EXPECT_TRUE(server->start(error)) << error;
        host = "127.0.0.1:" + std::to_string(server->port());
    }

    // A GET passes with the cookie alone. For a POST the Origin must match the Host the client
    // sends, which is the loopback address and the port. Leaving post false on a POST is how a
    // test sends one without its Origin.
    httplib::Headers headers(bool post = false) const
    {
        httplib::Headers h{{"Cookie", "cedd_" + std::to_string(server->port()) + "=" + kToken}};
        if (post) h.emplace("Origin", "http://" + host);
        return h;
    }
    std::unique_ptr<httplib::Client> client() const
    {
        auto c = std::make_unique<httplib::Client>("127.0.0.1", server->port());
        c->set_connection_timeout(5);
        c->set_read_timeout(20);
        return c;
    }
    // The client is a temporary, so each call uses a new connection; Get returns when the answer
    // is complete and the Result owns it. An empty Result means that no answer came, hence the
    // ASSERT_TRUE before a status is read.
    httplib::Result get(const std::string& path) const { return client()->Get(path.c_str(), headers()); }
};

// The policy is compared as a whole, so loosening one directive fails. It is checked on redirects,
// refusals, errors and pictures as well as on plain answers, since a header set in one handler
// would be missing from answers made elsewhere.
void expectSecurityHeaders(const httplib::Response& r)
{
    EXPECT_EQ(r.get_header_value("Content-Security-Policy"),
              "default-src 'none'; script-src 'self'; style-src 'self'; img-src 'self' blob:; connect-src 'self'; "
              "base-uri 'none'; form-action 'self'; frame-ancestors 'none'");
    EXPECT_EQ(r.get_header_value("X-Content-Type-Options"), "nosniff");
    EXPECT_EQ(r.get_header_value("Referrer-Policy"), "no-referrer");
}

// Sends bytes on a new connection to the loopback port and returns what came back: one
// response's head and body (by its Content-Length), or what came before the server closed or
// two seconds passed.
std::string rawExchange(int port, const std::string& bytes)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // The timeout bounds a single read. When it runs out read returns -1, which ends the loop as
    // the 0 at the end of the stream does, and the caller gets what had come until then.
    timeval tv{2, 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string got;
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
        (void)!write(fd, bytes.data(), bytes.size());
        char buffer[4096];
        for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
            got.append(buffer, size_t(n));
            // Stopping at the announced length avoids waiting out the timeout on a connection the
            // server keeps open. The length counts only when it stands before the blank line, so
            // the same words in a body are not taken for a header. 16 is the length of
            // "Content-Length: " and 4 that of the blank line: with the head ending at 200 and a
            // length of 50 the answer is complete at 254 bytes.
            const size_t head = got.find("\r\n\r\n"), length = got.find("Content-Length: ");
            if (head != std::string::npos && length != std::string::npos && length < head &&
                got.size() >= head + 4 + std::stoul(got.substr(length + 16)))
                break;
        }
    }
    close(fd);
    return got;
}

// A text that does not parse fails the test but does not end it, since ASSERT cannot be used in a
// function that returns a value; the caller then goes on with v as parseJson left it.
actions::JsonValue json(const std::string& text)
{
    actions::JsonValue v;
    std::string error;
    EXPECT_TRUE(actions::parseJson(text, v, error)) << error << "\n" << text;
    return v;
}

// Takes the way of a browser: the link with the token gives a redirect and the cookie, and the
// next request carries the cookie. Then one thing is wrong at a time: no cookie, a wrong value, a
// foreign Host, a POST without Origin, and the answer must be 403.
TEST(Serve, TheTokenSetsTheCookieAndEveryResponseCarriesTheRules)
{
    Fixture f;
    auto c = f.client();
    const httplib::Result first = c->Get((std::string("/?token=") + kToken).c_str());
    ASSERT_TRUE(first);
    // The redirect to "/" makes the browser load the page under an address without the token.
    // HttpOnly keeps the cookie from scripts, and SameSite=Strict keeps it off requests that other
    // sites start.
    EXPECT_EQ(first->status, 303);
    EXPECT_EQ(first->get_header_value("Location"), "/");
    EXPECT_EQ(first->get_header_value("Set-Cookie"),
              "cedd_" + std::to_string(f.server->port()) + "=" + kToken + "; HttpOnly; SameSite=Strict; Path=/");
    expectSecurityHeaders(*first);

    const httplib::Result info = f.get("/api/info");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 200);
    expectSecurityHeaders(*info);
    // Compared to the byte, so a field added to /api/info has to be added here. The 9 entries are
    // six pictures and three copies, plan is null because the fixture passed none, and 67108864 is
    // its default of 64 << 20.
    EXPECT_EQ(info->body, "{\"generation\": 1, \"index\": \"" + f.work.path + "/idx\", \"entries\": 9, \"plan\": null, "
                          "\"max_upload\": 67108864}\n");

    const httplib::Result none = c->Get("/api/info");
    ASSERT_TRUE(none);
    EXPECT_EQ(none->status, 403);
    expectSecurityHeaders(*none);
    const httplib::Result wrong = c->Get("/api/info", {{"Cookie", "cedd_" + std::to_string(f.server->port()) + "=x"}});
    ASSERT_TRUE(wrong);
    EXPECT_EQ(wrong->status, 403);
    // The right cookie under a foreign name. The library adds its own Host only when the headers
    // hold none, so the name given here is the one sent.
    httplib::Headers rebound = f.headers();
    rebound.erase("Host");
    rebound.emplace("Host", "attacker.example:" + std::to_string(f.server->port()));
    const httplib::Result byName = c->Get("/api/info", rebound);
    ASSERT_TRUE(byName);
    EXPECT_EQ(byName->status, 403);
    // An upload without the page's Origin is refused before its body counts.
    const httplib::Result noOrigin = c->Post("/api/query", f.headers(), "x", "application/octet-stream");
    ASSERT_TRUE(noOrigin);
    EXPECT_EQ(noOrigin->status, 403);
}

// Paths that try to reach the index file or to slip past the routes: dot segments, plain and
// percent-encoded, prefixes with nothing after them, a trailing slash or segment, and picture
// numbers that are negative, not digits or too long for 64 bits. idx lies in the server's working
// directory, so serving files by their path would expose it.
TEST(Serve, PathsOutsideTheApiAreNotFound)
{
    Fixture f;
    const char* const kPaths[] = {
        "/../idx",          "/static/../../idx", "/static/%2e%2e/%2e%2e/idx", "/static/",
        "/static",          "/api/",             "/api/info/",               "/api/infox",
        "/pics/a0.bmp",     "/pic/1/abc",        "/pic/1/-1",                "/pic/1/",
        "/pic/x/0",         "/pic/1/0/0",        "/pic/99999999999999999999999/0", "/index.html/",
        "/idx",             "//",                "/static/index.html/../../idx",
    };
    for (const char* path : kPaths) {
        SCOPED_TRACE(path);
        const httplib::Result r = f.get(path);
        ASSERT_TRUE(r);
        // Either status will do, since a path may be refused as malformed before it is looked up.
        // The answer must still be the JSON error with the usual headers.
        EXPECT_TRUE(r->status == 404 || r->status == 400) << r->status;
        EXPECT_EQ(r->body.find("CEDDIDX"), std::string::npos);
        EXPECT_EQ(r->get_header_value("Content-Type"), "application/json");
        expectSecurityHeaders(*r);
    }
}

// A server with a limit of 4096 bytes is sent raw bytes that a client library would not produce,
// then wrong query parameters, then bodies that are sound HTTP but not what the route takes. The
// statuses are kept apart: 413 for too large, 400 for malformed, 404 for no such entry, 410 for
// another generation and 422 for what is no picture.
TEST(Serve, UploadsOverTheLimitAndMalformedRequestsAreRefused)
{
    Fixture f(4096);
    const std::string cookie = "Cookie: cedd_" + std::to_string(f.server->port()) + "=" + kToken + "\r\n";
    const std::string origin = "Origin: http://" + f.host + "\r\n";
    // A body said to be a gigabyte: the answer comes at once, without it being sent.
    const auto start = std::chrono::steady_clock::now();
    // Four bytes follow a head that promises 1000000000, and the connection stays open. A server
    // that waited for the body would send nothing before rawExchange gives up, and the check of
    // the status would fail.
    const std::string big = rawExchange(f.server->port(), "POST /api/query HTTP/1.1\r\nHost: " + f.host + "\r\n" +
                                                              cookie + origin +
                                                              "Content-Length: 1000000000\r\n\r\nxxxx");
    EXPECT_EQ(big.compare(0, 12, "HTTP/1.1 413"), 0) << big;
    EXPECT_NE(big.find("Content-Security-Policy: default-src 'none'"), std::string::npos) << big;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));

    auto c = f.client();
    // Here the length is true and the whole body is there to send, 5000 bytes against the limit of
    // 4096.
    const httplib::Result over = c->Post("/api/query", f.headers(true), std::string(5000, 'x'), "application/octet-stream");
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, 413);

    // status is the beginning of the status line to expect; "HTTP/1.1 4" takes any of the 4xx
    // statuses for the long header. Two Host or two Content-Length headers can be read in two
    // ways, so they are refused rather than one of them chosen.
    const struct {
        const char* name;
        std::string request;
        const char* status;
    } kRaw[] = {
        {"garbage", "GARBAGE\r\n\r\n", "HTTP/1.1 400"},
        {"no version", "GET /api/info\r\n\r\n", "HTTP/1.1 400"},
        {"a header line too long", "GET /api/info HTTP/1.1\r\nHost: " + f.host + "\r\nX: " + std::string(20000, 'a') +
                                       "\r\n\r\n",
         "HTTP/1.1 4"},
        {"two Host headers", "GET /api/info HTTP/1.1\r\nHost: " + f.host + "\r\nHost: evil.example\r\n" + cookie + "\r\n",
         "HTTP/1.1 400"},
        {"a negative Content-Length", "POST /api/query HTTP/1.1\r\nHost: " + f.host + "\r\n" + cookie + origin +
                                          "Content-Length: -5\r\n\r\n",
         "HTTP/1.1 400"},
        {"two Content-Length headers", "POST /api/query HTTP/1.1\r\nHost: " + f.host + "\r\n" + cookie + origin +
                                           "Content-Length: 4\r\nContent-Length: 8\r\n\r\nxxxxxxxx",
         "HTTP/1.1 400"},
    };
    for (const auto& r : kRaw) {
        SCOPED_TRACE(r.name);
        const std::string got = rawExchange(f.server->port(), r.request);
        // Closing the connection without a word counts as a refusal too. The message about
        // --max-upload must be absent, so that a malformed length is not reported as an upload
        // that is too large.
        EXPECT_TRUE(got.empty() || got.compare(0, std::strlen(r.status), r.status) == 0) << got;
        EXPECT_EQ(got.find("larger than --max-upload"), std::string::npos) << got;
    }

    // The index has entries 0 to 8 and is generation 1, so entry 9 is the first one out of range,
    // and gen 0 and 2 are the neighbours of the right one. A missing gen is an error and not read
    // as the current one: an entry's number has a meaning only within its generation.
    const struct {
        const char* path;
        int status;
    } kQueries[] = {
        {"/api/query?entry=0", 400},           {"/api/query?entry=x&gen=1", 400},
        {"/api/query?entry=0&gen=1&k=0", 400}, {"/api/query?entry=0&gen=1&k=abc", 400},
        {"/api/query?entry=0&gen=1&min=2", 400}, {"/api/query?entry=0&gen=1&turned=yes", 400},
        {"/api/query?entry=9&gen=1", 404},     {"/api/query?entry=0&gen=2", 410},
        {"/api/query?entry=0&gen=0", 410},     {"/api/duplicates?min=abc", 400},
        {"/api/duplicates?class=blue", 400},   {"/api/duplicates?keep=largest", 400},
        {"/api/duplicates?confirm=2", 400},    {"/api/duplicates?limit=100000", 400},
        {"/api/duplicates?gen=7", 410},
    };
    for (const auto& q : kQueries) {
        SCOPED_TRACE(q.path);
        const httplib::Result r = f.get(q.path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, q.status) << r->body;
        EXPECT_EQ(r->body.compare(0, 11, "{\"error\": \""), 0) << r->body;
    }
    const httplib::Result notPicture = c->Post("/api/query", f.headers(true), "not a picture at all", "application/octet-stream");
    ASSERT_TRUE(notPicture);
    EXPECT_EQ(notPicture->status, 422);
    const httplib::Result empty = c->Post("/api/query", f.headers(true), "", "application/octet-stream");
    ASSERT_TRUE(empty);
    EXPECT_EQ(empty->status, 400);
    // From nothing at all to nearly right: cut-off JSON, a list at the top, groups that are no
    // list, a group number given as text, a keeper given as a number. Cookie and Origin are right,
    // so the 400 is for the body.
    const char* const kBodies[] = {"", "{", "[]", "{\"groups\": 3}", "{\"groups\": [{\"group\": \"x\"}]}",
                                   "{\"groups\": [{\"group\": 1, \"keeper\": 5}]}"};
    for (const char* body : kBodies) {
        SCOPED_TRACE(body);
        const httplib::Result r = c->Post("/api/plan", f.headers(true), body, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 400) << r->body;
    }
}

// The collection fixes the answers beforehand: a1.bmp exists three times, so k=3 must be filled
// with scores of 1.000000, and a0.bmp twice, so k=2. The entry asked about is itself among the
// hits and comes first.
TEST(Serve, QueryByEntryAndByUploadFindTheCopiesFirst)
{
    Fixture f;
    const std::string base = f.work.path + "/pics/";
    const httplib::Result byEntry = f.get("/api/query?entry=1&gen=1&k=3");   // pics/a1.bmp
    ASSERT_TRUE(byEntry);
    ASSERT_EQ(byEntry->status, 200) << byEntry->body;
    const actions::JsonValue hits = json(byEntry->body);
    ASSERT_EQ(hits.field("hits")->items.size(), 3u);
    for (const actions::JsonValue& h : hits.field("hits")->items) {
        EXPECT_EQ(h.field("score")->text, "1.000000");
        // A picture's address is the generation and then the entry, so entry 6 has /pic/1/6.
        EXPECT_EQ(h.field("pic")->text, "/pic/1/" + h.field("entry")->text);
    }
    EXPECT_EQ(hits.field("hits")->items[0].field("path")->text, base + "a1.bmp");

    auto c = f.client();
    // As a browser sends it, and as curl does by default (a form type, of a body over the 8 KiB
    // the HTTP library takes of a form): the same picture, the same answer.
    for (const char* type : {"application/octet-stream", "application/x-www-form-urlencoded"}) {
        SCOPED_TRACE(type);
        const std::string picture = readText(base + "a0.bmp");
        // Guards the premise of the second round: a smaller picture would stay within what the
        // library takes of a form, and the test would show nothing.
        ASSERT_GT(picture.size(), 8192u);
        const httplib::Result byUpload = c->Post("/api/query?k=2", f.headers(true), picture, type);
        ASSERT_TRUE(byUpload);
        ASSERT_EQ(byUpload->status, 200) << byUpload->body;
        const actions::JsonValue up = json(byUpload->body);
        ASSERT_EQ(up.field("hits")->items.size(), 2u);
        EXPECT_EQ(up.field("hits")->items[0].field("path")->text, base + "a0.bmp");
        EXPECT_EQ(up.field("hits")->items[1].field("path")->text, base + "copy/a0.bmp");
        EXPECT_EQ(up.field("hits")->items[1].field("score")->text, "1.000000");
    }
}

// An upload is decoded, and a picture made, within --max-pixels and the share of --memory each
// has: over either it is refused with the reason, and the server goes on answering.
TEST(Serve, UploadsAndPicturesStayWithinTheMemoryAndThePixelLimit)
{
    // The limits are set through adjust, after the pictures were indexed, so the entries exist and
    // the server alone is short of room. A picture has 160 * 120 = 19200 pixels and the limit is
    // one less. With a memory of 65536 bytes a quarter is 16384 and an eighth 8192, the numbers
    // the messages must give.
    const struct {
        const char* name;
        std::function<void(serve::ServeOptions&)> adjust;
        const char* upload;   // what the refusals say
        const char* picture;
    } kCases[] = {
        {"--max-pixels", [](serve::ServeOptions& o) { o.maxPixels = 160 * 120 - 1; }, "pixels", "pixels"},
        // Each names the share of --memory it was held to, not --memory.
        {"--memory", [](serve::ServeOptions& o) { o.memory = 64 * 1024; },
         "to decode, more than the quarter of --memory for an upload (16384 bytes)",
         "to decode, more than the eighth of --memory for making pictures (8192 bytes)"},
    };
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.name);
        Fixture f(std::uint64_t(64) << 20, "", k.adjust);
        auto c = f.client();
        const httplib::Result up =
            c->Post("/api/query", f.headers(true), readText(f.work.file("pics/a0.bmp")), "application/octet-stream");
        ASSERT_TRUE(up);
        EXPECT_EQ(up->status, 422) << up->body;
        EXPECT_NE(up->body.find(k.upload), std::string::npos) << up->body;
        const httplib::Result pic = f.get("/pic/1/0?size=large");
        ASSERT_TRUE(pic);
        EXPECT_EQ(pic->status, 422) << pic->body;
        EXPECT_NE(pic->body.find(k.picture), std::string::npos) << pic->body;
        const httplib::Result info = f.get("/api/info");
        ASSERT_TRUE(info);
        EXPECT_EQ(info->status, 200);
    }
}

// Follows one thumbnail from its making through a revalidation by ETag to its refusal once the
// file is no longer the one indexed. Whether the file is unchanged decides before either cache:
// neither a picture the server has made nor a tag the browser holds may bring back the old one.
TEST(Serve, PicturesAreTheEntriesReencodedWhileTheirFilesAreAsIndexed)
{
    Fixture f;
    auto c = f.client();
    const httplib::Result thumb = f.get("/pic/1/0");
    ASSERT_TRUE(thumb);
    ASSERT_EQ(thumb->status, 200) << thumb->body;
    EXPECT_EQ(thumb->get_header_value("Content-Type"), "image/jpeg");
    // FF D8 FF is how a JPEG begins. The collection is BMP, so this shows that the picture was
    // encoded anew and the file not passed through.
    EXPECT_EQ(thumb->body.compare(0, 3, "\xff\xd8\xff"), 0);
    EXPECT_EQ(thumb->get_header_value("Cache-Control"), "private, max-age=86400");
    expectSecurityHeaders(*thumb);
    const std::string etag = thumb->get_header_value("ETag");
    ASSERT_GT(etag.size(), 2u);
    // Used twice: the tag that gives 304 here must give 409 below, after the file has been
    // rewritten.
    httplib::Headers again = f.headers();
    again.emplace("If-None-Match", etag);
    const httplib::Result same = c->Get("/pic/1/0", again);
    ASSERT_TRUE(same);
    EXPECT_EQ(same->status, 304);
    const httplib::Result large = f.get("/pic/1/0?size=large");
    ASSERT_TRUE(large);
    EXPECT_EQ(large->status, 200);
    // 404 is an entry past the last one, 8, in the right generation; 410 is a generation other
    // than 1; 400 is a size the server does not know.
    const struct {
        const char* path;
        int status;
    } kCases[] = {{"/pic/1/9", 404}, {"/pic/2/0", 410}, {"/pic/0/0", 410}, {"/pic/1/0?size=huge", 400}};
    for (const auto& k : kCases) {
        SCOPED_TRACE(k.path);
        const httplib::Result r = f.get(k.path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, k.status) << r->body;
    }
    // The file rewritten after it was indexed: not shown, however the cache holds it.
    std::vector<unsigned char> other = makeBmp(160, 120, [](unsigned x, unsigned y) { return striped(x, y, 40); });
    writeFile(f.work.file("pics/a0.bmp"), other);
    // Both sizes of entry 0 have been fetched before, so both could come from a cache. Entry 6 was
    // made from the same picture but is a file of its own, which shows that the check goes by the
    // file and not by the content. The new picture has the old width and height, so the dimensions
    // do not give the change away.
    for (const char* path : {"/pic/1/0", "/pic/1/0?size=large", "/pic/1/6"}) {
        SCOPED_TRACE(path);
        const httplib::Result r = f.get(path);
        ASSERT_TRUE(r);
        if (std::string(path) == "/pic/1/6") {
            EXPECT_EQ(r->status, 200);   // pics/copy/a0.bmp is as it was
            continue;
        }
        EXPECT_EQ(r->status, 409);
        EXPECT_EQ(r->body, "{\"error\": \"changed since indexed\"}\n");
    }
    const httplib::Result stillCached = c->Get("/pic/1/0", again);   // the browser's ETag of it
    ASSERT_TRUE(stillCached);
    EXPECT_EQ(stillCached->status, 409);
    std::filesystem::remove(f.work.file("pics/a2.bmp"));
    const httplib::Result gone = f.get("/pic/1/2");
    ASSERT_TRUE(gone);
    EXPECT_TRUE(gone->status == 404 || gone->status == 409) << gone->status;
}

// Compares the groups served with those the command prints for the same index, then pages through
// them. total counts the groups found and not those on the page, and a group keeps its number in
// the whole list, so a choice made on a later page still names the right one.
TEST(Serve, DuplicatesArePagedFromOneSearch)
{
    Fixture f;
    const httplib::Result all = f.get("/api/duplicates");
    ASSERT_TRUE(all);
    ASSERT_EQ(all->status, 200) << all->body;
    const actions::JsonValue v = json(all->body);
    EXPECT_EQ(v.field("total")->text, "2");
    ASSERT_EQ(v.field("groups")->items.size(), 2u);
    // The groups as duplicates --groups --format jsonl writes them, each member with its picture.
    const std::string cli = runSearch(f.work, "duplicates idx --groups --format jsonl").out;
    const actions::JsonValue first = json(cli.substr(0, cli.find('\n')));
    const actions::JsonValue& served = v.field("groups")->items[0];
    ASSERT_EQ(served.field("members")->items.size(), first.field("members")->items.size());
    for (size_t m = 0; m < first.field("members")->items.size(); ++m) {
        const actions::JsonValue& a = first.field("members")->items[m];
        const actions::JsonValue& b = served.field("members")->items[m];
        // Numbers are compared by their text, so a score must agree to its last printed digit;
        // arrays and objects are passed over. The loop runs over the command's fields, which lets
        // the server add its own, such as pic.
        for (const auto& field : a.fields)
            if (field.second.type != actions::JsonValue::Type::Array && field.second.type != actions::JsonValue::Type::Object)
                EXPECT_EQ(field.second.text, b.field(field.first)->text) << field.first;
        EXPECT_EQ(b.field("pic")->text, "/pic/1/" + b.field("entry")->text);
    }
    // Of two groups, offset 1 leaves out the first, and the one on the page is still called 2. An
    // offset past the end, 5 here, gives an empty page and not an error.
    const httplib::Result second = f.get("/api/duplicates?offset=1&limit=1");
    ASSERT_TRUE(second);
    const actions::JsonValue page = json(second->body);
    EXPECT_EQ(page.field("total")->text, "2");
    ASSERT_EQ(page.field("groups")->items.size(), 1u);
    EXPECT_EQ(page.field("groups")->items[0].field("group")->text, "2");
    const httplib::Result past = f.get("/api/duplicates?offset=5");
    ASSERT_TRUE(past);
    EXPECT_EQ(json(past->body).field("groups")->items.size(), 0u);
}

// --bind to any address but a loopback one warns that the pictures are open to the network.
TEST(ServeRules, OnlyALoopbackAddressGoesWithoutAWarning)
{
    for (const char* quiet : {"127.0.0.1", "127.0.0.2", "::1"}) EXPECT_EQ(serve::exposureWarning(quiet), "") << quiet;
    for (const char* open : {"0.0.0.0", "::", "192.168.1.5", "10.0.0.7", "fe80::1"})
        EXPECT_EQ(serve::exposureWarning(open), std::string("listening on ") + open +
                                                    ", not on this machine alone: anyone who can reach it and has "
                                                    "the token can see the pictures")
            << open;
}

// Encodings are compared as whole names and without regard to case, so gzipped is not gzip, while
// x-gzip and * stand for it. A weight of zero refuses gzip however the zero is written, as in
// q=0.000. An empty header means plain text.
TEST(ServeRules, AcceptEncodingTakesGzipAsATable)
{
    const struct {
        const char* header;
        bool gzip;
    } kCases[] = {
        {"gzip", true},         {"br, gzip, deflate", true}, {"GZIP", true},          {"deflate, gzip;q=0.5", true},
        {"x-gzip", true},       {"*", true},                 {"br", false},           {"", false},
        {"identity", false},    {"gzip;q=0", false},         {"gzip; q=0.000", false}, {"gzipped", false},
        {"br;q=1, gzip;q=0", false},
    };
    for (const auto& c : kCases) EXPECT_EQ(serve::takesGzip(c.header), c.gzip) << c.header;
}

// The server compresses its text itself, gzip at a fast level; the library, left alone, would
// answer a browser that offers brotli with brotli at its slowest setting.
TEST(Serve, TextIsGzippedByTheServerNeverBrotli)
{
    Fixture f;
    ASSERT_TRUE(f.get("/api/duplicates"));
    const char* const kPaths[] = {"/", "/static/app.js", "/static/app.css", "/api/duplicates", "/api/info"};
    for (const char* path : kPaths) {
        SCOPED_TRACE(path);
        // With decompress off the test sees the headers and bytes as sent; with it on, the body
        // after the client has unpacked it, which must equal the plain one.
        const auto asked = [&](const char* encoding, bool decompress) {
            auto c = f.client();
            c->set_decompress(decompress);
            httplib::Headers h = f.headers();
            h.emplace("Accept-Encoding", encoding);
            return c->Get(path, h);
        };
        const httplib::Result plain = asked("identity", false);
        ASSERT_TRUE(plain);
        ASSERT_EQ(plain->status, 200);
        EXPECT_FALSE(plain->has_header("Content-Encoding"));
        // Vary is needed on the plain answer too: without it a cache could hand one form to a
        // client that asked for the other.
        EXPECT_EQ(plain->get_header_value("Vary"), "Accept-Encoding");
        // Below the server's own limit a body stays plain although gzip was offered, so the
        // encoding to expect follows from the plain size. get_header_value gives "" for a header
        // that is absent.
        const bool worth = plain->body.size() >= serve::kSmallestCompressed;
        const httplib::Result packed = asked("br, gzip, deflate", false);
        ASSERT_TRUE(packed);
        EXPECT_EQ(packed->get_header_value("Content-Encoding"), worth ? "gzip" : "");
        if (worth) EXPECT_LT(packed->body.size(), plain->body.size() / 2);
        const httplib::Result unpacked = asked("br, gzip, deflate", true);
        ASSERT_TRUE(unpacked);
        EXPECT_EQ(unpacked->body, plain->body);
        const httplib::Result brotliOnly = asked("br", false);
        ASSERT_TRUE(brotliOnly);
        EXPECT_FALSE(brotliOnly->has_header("Content-Encoding"));
        EXPECT_EQ(brotliOnly->body, plain->body);
        expectSecurityHeaders(*packed);
    }
}

// The page's files carry an ETag of their bytes, one for each form (gzipped or not): a page
// loaded again gets 304s, a tag of another form or of nothing the file.
TEST(Serve, ThePagesFilesAreRevalidatedByTheirTags)
{
    Fixture f;
    for (const char* path : {"/", "/static/app.js", "/static/favicon.png"}) {
        SCOPED_TRACE(path);
        // An empty tag stands for a first load: no If-None-Match is sent.
        const auto asked = [&](const char* encoding, const std::string& tag) {
            auto c = f.client();
            c->set_decompress(false);
            httplib::Headers h = f.headers();
            h.emplace("Accept-Encoding", encoding);
            if (!tag.empty()) h.emplace("If-None-Match", tag);
            return c->Get(path, h);
        };
        const httplib::Result plain = asked("identity", ""), packed = asked("gzip", "");
        ASSERT_TRUE(plain);
        ASSERT_TRUE(packed);
        ASSERT_EQ(plain->status, 200);
        const std::string tag = plain->get_header_value("ETag"), packedTag = packed->get_header_value("ETag");
        // 18 is a quote, 16 characters and a quote. The tag of the gzipped form has -gz before the
        // closing quote, so substr(0, 17) keeps the opening quote and the 16 characters:
        // "0123456789abcdef" becomes "0123456789abcdef-gz". The PNG is not gzipped and has the
        // same tag both times.
        ASSERT_EQ(tag.size(), 18u) << tag;
        EXPECT_EQ(plain->get_header_value("Cache-Control"), "no-cache");
        const bool text = std::string(path) != "/static/favicon.png";
        EXPECT_EQ(packedTag, text ? tag.substr(0, 17) + "-gz\"" : tag);
        // The 304 rows send back the tag of the form they ask for; the 200 rows send a made-up tag
        // or none, and ask for identity, so that their body can be compared with plain. The 304
        // has an empty body but still names the tag.
        for (const auto& [encoding, sent, status] :
             {std::tuple<const char*, std::string, int>{"identity", tag, 304}, {"gzip", packedTag, 304},
              {"identity", "\"0123456789abcdef\"", 200}, {"identity", "", 200}}) {
            const httplib::Result again = asked(encoding, sent);
            ASSERT_TRUE(again);
            EXPECT_EQ(again->status, status) << encoding << " " << sent;
            EXPECT_EQ(again->body, status == 304 ? "" : plain->body);
            EXPECT_EQ(again->get_header_value("ETag"), std::string(encoding) == "gzip" ? packedTag : tag);
        }
        // Left out for the PNG: its two tags are the same, so a 304 would be right there.
        if (text) {
            const httplib::Result other = asked("identity", packedTag);
            ASSERT_TRUE(other);
            EXPECT_EQ(other->status, 200);
        }
    }
}

// No answer is served in parts: a Range is ignored (the whole body, as a server may) or, when
// malformed, refused; never bytes past the body, which the library's ranges over a body it is
// handed piecemeal would send.
TEST(Serve, RangesAreIgnoredAndNothingPastABodyIsSent)
{
    Fixture f;
    const std::string cookie = "Cookie: cedd_" + std::to_string(f.server->port()) + "=" + kToken + "\r\n";
    // Inside the body, across its end, past it, counted from the end, several at once, reversed,
    // and in a unit that is not bytes.
    const char* const kRanges[] = {"bytes=100-200000", "bytes=99999-", "bytes=0-3", "bytes=-5",
                                   "bytes=0-1,99999-", "bytes=5-2",    "bytes=99999-, x", "lines=1-2"};
    for (const char* path : {"/api/info", "/static/app.js", "/api/duplicates", "/pic/1/0", "/nothing"}) {
        // The same path asked without a Range gives the status and body to expect, so the loop
        // holds for /nothing too, whose answer is an error. The raw request names no
        // Accept-Encoding and gets plain text.
        const httplib::Result whole = f.get(path);
        ASSERT_TRUE(whole);
        for (const char* range : kRanges) {
            SCOPED_TRACE(std::string(path) + " " + range);
            const std::string got = rawExchange(f.server->port(), std::string("GET ") + path + " HTTP/1.1\r\nHost: " +
                                                                      f.host + "\r\n" + cookie + "Range: " + range +
                                                                      "\r\nConnection: close\r\n\r\n");
            const size_t head = got.find("\r\n\r\n"), length = got.find("Content-Length: ");
            ASSERT_NE(head, std::string::npos) << got;
            // find gives npos, the largest size_t, when the header is missing, so this fails for
            // an answer without a Content-Length as well.
            ASSERT_LT(length, head) << got;
            const std::string body = got.substr(head + 4);
            // A body cut short, or with more bytes read than were announced, shows up here.
            EXPECT_EQ(std::stoull(got.substr(length + 16)), body.size()) << got.substr(0, head);
            if (got.compare(0, 12, "HTTP/1.1 416") == 0) {
                EXPECT_EQ(body.compare(0, 11, "{\"error\": \""), 0) << body;
                continue;
            }
            EXPECT_EQ(got.compare(0, 12, "HTTP/1.1 " + std::to_string(whole->status)), 0) << got.substr(0, head);
            EXPECT_EQ(body, whole->body);
            EXPECT_EQ(got.find("Content-Range"), std::string::npos);
        }
    }
}

// A server that stops ends a search under way: the call polls the flag it was given.
TEST(Serve, ASearchForDuplicatesEndsOnItsCancelFlag)
{
    const TempDir work;
    makeCollection(work, "pics", 1);
    ASSERT_EQ(runSearch(work, "index idx pics").status, 0);
    // The flag is up before the search begins, so the result does not hang on timing. The
    // interrupted search must leave no text, as half a list could pass for a whole one. The same
    // options with the flag at 0 then succeed, which shows that the first result came from the
    // flag and not from a wrong option.
    std::atomic<int> cancel{130};
    search::DuplicatesOptions d;
    d.index = work.file("idx");
    d.groups = true;
    d.cancel = &cancel;
    search::Output out(nullptr);
    EXPECT_EQ(search::runDuplicates(d, out).status, collection::kRunInterrupted);
    EXPECT_EQ(out.text(), "");
    cancel = 0;
    EXPECT_EQ(search::runDuplicates(d, out).status, collection::kExitOk);
    EXPECT_NE(out.text(), "");
}

// A browser that gives up a search for duplicates (curl -m, a page that asked for other
// groups) ends it: the next search does not wait for it. The index is of random descriptors,
// where a threshold of 0.01 pairs nearly every entry with every other: seconds of work on two
// threads, of which the client waits 0.3 s.
TEST(Serve, ASearchForDuplicatesGivenUpByItsClientEnds)
{
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    // The judgement is by time, and the sanitizers stretch the steps between two looks at the
    // cancel flag far more than the search itself (4 s against 0.5 s alone): the plain build
    // of the tests stage judges it.
    GTEST_SKIP() << "timed against the search alone, which the sanitizers distort";
#endif
    // Puts another index in place of the fixture's, which works because adjust runs before the
    // server is built. 14000 lines of 144 digits from 0 to 7 give about 98 million pairs (14000 *
    // 13999 / 2). The fixed seed makes the same lines on every run. The names p0.jpg and on have
    // no files behind them, and the searches below pass confirm=0.
    Fixture f(std::uint64_t(64) << 20, "", [](serve::ServeOptions& o) {
        std::ofstream lines(o.workingDirectory + "/lines.txt");
        std::mt19937 random(7);
        for (int k = 0; k < 14000; ++k) {
            std::string word;
            for (int b = 0; b < 144; ++b) word += char('0' + random() % 8);
            lines << word << " -> p" << k << ".jpg\n";
        }
        lines.close();
        const std::string import = "cd '" + o.workingDirectory + "' && '" CEDD_SEARCH_PROGRAM "' import big.idx lines.txt 2>/dev/null";
        EXPECT_EQ(std::system(import.c_str()), 0);
        o.index = "big.idx";
    });
    // What a search of the next settings takes alone on this machine (a build under the
    // sanitizers on two cores is many times slower), so that the bound below is its own.
    const auto timed = [&](const char* url) {
        const auto start = std::chrono::steady_clock::now();
        const httplib::Result r = f.get(url);
        EXPECT_TRUE(r && r->status == 200) << (r ? r->body : std::string("no answer"));
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    };
    // The three searches differ in min (0.98, 0.01, 0.99), so none asks for the groups of another.
    // The first and the last do nearly the same work, which makes one a measure for the other.
    const auto alone = timed("/api/duplicates?min=0.98&confirm=0");
    auto impatient = f.client();
    // After 300 ms without an answer Get returns an empty Result, and reset() lets go of the
    // client and its connection. The EXPECT_FALSE guards the premise: if the search finished in
    // time, nothing would have been given up.
    impatient->set_read_timeout(std::chrono::milliseconds(300));
    EXPECT_FALSE(impatient->Get("/api/duplicates?min=0.01&confirm=0", f.headers()));
    impatient.reset();
    // Left running, the given-up search holds the lock for seconds more (many times the
    // search alone); ended, the next one waits only for its client's check.
    const auto next = timed("/api/duplicates?min=0.99&confirm=0");
    // Three times the lone search and 2 s of slack: if that took 500 ms, the next may take up to
    // 3500 ms.
    EXPECT_LT(next.count(), 3 * alone.count() + 2000) << "alone " << alone.count() << " ms";
}

// The server searches the groups of the page's first view as it starts: the settings it
// searches are those the page's form starts with, and that view is the command's groups.
TEST(Serve, TheFirstViewSearchedAtTheStartIsThePagesDefaultOne)
{
    Fixture f;
    const httplib::Result page = f.get("/");
    ASSERT_TRUE(page);
    // Matched as text in the HTML, so the order of the attributes counts. The bracket straight
    // after d-turned shows that this box is not checked.
    for (const char* field :
         {"id=\"d-min\" min=\"0\" max=\"1\" step=\"0.001\" value=\"0.95\"", "value=\"same-file\" checked",
          "value=\"same-bytes\" checked", "value=\"same-picture\" checked", "value=\"similar\" checked",
          "id=\"d-confirm\" checked", "id=\"d-keep\" value=\"reference,pixels,size,path\"", "id=\"d-turned\">"})
        EXPECT_NE(page->body.find(field), std::string::npos) << field;
    // Spells out the values the form was just checked for; %2C is a comma. A changed default of
    // the form has to be changed here and in the strings above together.
    const httplib::Result first = f.get(
        "/api/duplicates?min=0.95&class=same-file%2Csame-bytes%2Csame-picture%2Csimilar&confirm=1"
        "&keep=reference%2Cpixels%2Csize%2Cpath&turned=0&offset=0&limit=50");
    ASSERT_TRUE(first);
    ASSERT_EQ(first->status, 200) << first->body;
    EXPECT_EQ(json(first->body).field("total")->text, "2");
}

// The member lines of a plan group: path -> {keep, act}.
std::map<std::string, std::pair<bool, bool>> flags(const actions::JsonValue& group)
{
    // Keyed by path, so comparing two groups does not depend on the order of their members.
    std::map<std::string, std::pair<bool, bool>> out;
    for (const actions::JsonValue& m : group.field("members")->items)
        out[m.field("path")->text] = {m.field("keep")->boolean, m.field("act")->boolean};
    return out;
}

// Makes the same choices twice, once with the plan as the answer and once with it written to
// --plan, and holds both against the command's plan for the same index. A plan is a first line of
// its own and then one line for a group. Unchanged choices must give the command's bytes; an edit
// may drop groups and change the keep and act flags, and nothing else.
TEST(Serve, ThePlanIsDuplicatesPlanWithThePagesChoices)
{
    for (const bool toFile : {false, true}) {
        SCOPED_TRACE(toFile ? "written to --plan" : "downloaded");
        Fixture f(std::uint64_t(64) << 20, toFile ? "chosen.plan" : "");
        ASSERT_EQ(runSearch(f.work, "duplicates idx --groups --plan cli.plan").status, 0);
        const std::string cli = readText(f.work.file("cli.plan"));
        const std::string p = f.work.path + "/pics/";
        // The members each group showed on the page.
        const std::string shown1 = "\"members\": [\"" + p + "a0.bmp\", \"" + p + "copy/a0.bmp\"]";
        const std::string shown2 =
            "\"members\": [\"" + p + "a1.bmp\", \"" + p + "copy/a1.bmp\", \"" + p + "more/a1.bmp\"]";
        auto c = f.client();
        // Puts the generation in front: substr(1) drops the opening brace of choices, which the
        // new body brings itself. Returns the plan from wherever it went. With --plan the answer
        // states just the path and the number of groups: of the two bodies sent through here, the
        // one that names group 1 has two and the other has one.
        const auto post = [&](const std::string& choices) {
            const std::string body = "{\"generation\": 1, " + choices.substr(1);
            const httplib::Result r = c->Post("/api/plan", f.headers(true), body, "application/json");
            EXPECT_TRUE(r);
            if (!toFile) return r ? r->body : std::string();
            EXPECT_EQ(r->body, "{\"written\": \"" + f.work.path + "/chosen.plan\", \"groups\": " +
                                   (body.find("\"group\": 1") != std::string::npos ? "2" : "1") + "}\n");
            return readText(f.work.file("chosen.plan"));
        };
        // Every group with the keepers the search chose: the command's plan to the byte.
        const std::string same = post("{\"groups\": [{\"group\": 1, \"keeper\": \"" + p + "a0.bmp\", \"unmarked\": [], " +
                                      shown1 + "}, {\"group\": 2, \"keeper\": \"" + p + "a1.bmp\", \"unmarked\": [], " +
                                      shown2 + "}]}");
        EXPECT_EQ(same, cli);
        // Group 1 skipped; in group 2 another keeper and a member unmarked.
        const std::string edited =
            post("{\"min\": 0.95, \"groups\": [{\"group\": 2, \"keeper\": \"" + p + "more/a1.bmp\", \"unmarked\": [\"" + p +
                 "a1.bmp\"], " + shown2 + "}]}");
        const std::vector<std::string> lines = [&] {
            std::vector<std::string> l;
            for (size_t at = 0, end; (end = edited.find('\n', at)) != std::string::npos; at = end + 1)
                l.push_back(edited.substr(at, end - at));
            return l;
        }();
        // The plan's first line and group 2. Group 1 was not named in the choices and so is left
        // out, and group 2 keeps its number.
        ASSERT_EQ(lines.size(), 2u) << edited;
        EXPECT_EQ(lines[0] + "\n", cli.substr(0, cli.find('\n') + 1));
        const actions::JsonValue group = json(lines[1]);
        EXPECT_EQ(group.field("group")->text, "2");
        // The new keeper has keep alone, and a member that is neither keeper nor unmarked has act
        // alone. a1.bmp, the keeper the search chose, was replaced and unmarked, so it has neither
        // and is left as it is.
        const std::map<std::string, std::pair<bool, bool>> expected = {
            {p + "a1.bmp", {false, false}}, {p + "copy/a1.bmp", {false, true}}, {p + "more/a1.bmp", {true, false}}};
        EXPECT_EQ(flags(group), expected);
        // The rest of the line as the command wrote it: only the flags' values differ.
        const size_t second = cli.find('\n', cli.find('\n') + 1) + 1;
        std::string cliGroup = cli.substr(second, cli.find('\n', second) - second);
        // Takes out each true and false, so that two lines compare equal whatever their flags say.
        const auto strip = [](std::string s) {
            for (const char* v : {"true", "false"})
                for (size_t at; (at = s.find(v)) != std::string::npos;) s.erase(at, std::strlen(v));
            return s;
        };
        EXPECT_EQ(strip(lines[1]), strip(cliGroup));

        // Requests for group 2 that must be refused. A choice is held against the groups of the
        // index and against the members the page showed: a keeper that belongs to the group but
        // was not among those shown is refused as well.
        const struct {
            const char* name;
            std::string body;
        } kRefused[] = {
            {"a keeper of another group",
             "{\"generation\": 1, \"groups\": [{\"group\": 2, \"keeper\": \"" + p + "a0.bmp\", " + shown2 + "}]}"},
            {"an unmarked path of no group", "{\"generation\": 1, \"groups\": [{\"group\": 2, \"keeper\": \"" + p +
                                                 "a1.bmp\", \"unmarked\": [\"" + p + "a5.bmp\"], " + shown2 + "}]}"},
            {"a shown path of no group", "{\"generation\": 1, \"groups\": [{\"group\": 2, \"keeper\": \"" + p +
                                             "a1.bmp\", \"members\": [\"" + p + "a1.bmp\", \"" + p + "a5.bmp\"]}]}"},
            {"a keeper not shown", "{\"generation\": 1, \"groups\": [{\"group\": 2, \"keeper\": \"" + p +
                                       "a1.bmp\", \"members\": [\"" + p + "copy/a1.bmp\"]}]}"},
            {"no members shown", "{\"generation\": 1, \"groups\": [{\"group\": 2, \"keeper\": \"" + p + "a1.bmp\"}]}"},
            {"no generation", "{\"groups\": [{\"group\": 2, \"keeper\": \"" + p + "a1.bmp\", " + shown2 + "}]}"},
            {"a group that is not there",
             "{\"generation\": 1, \"groups\": [{\"group\": 3, \"keeper\": \"" + p + "a1.bmp\", " + shown2 + "}]}"},
            {"a group twice", "{\"generation\": 1, \"groups\": [{\"group\": 2, \"keeper\": \"" + p + "a1.bmp\", " +
                                  shown2 + "}, {\"group\": 2, \"keeper\": \"" + p + "a1.bmp\", " + shown2 + "}]}"},
        };
        for (const auto& r : kRefused) {
            SCOPED_TRACE(r.name);
            const httplib::Result got = c->Post("/api/plan", f.headers(true), r.body, "application/json");
            ASSERT_TRUE(got);
            EXPECT_EQ(got->status, 400) << got->body;
        }
        // After eight refusals the file must still hold the last plan accepted, so a request has
        // to be checked in full before the file is touched.
        if (toFile) EXPECT_EQ(readText(f.work.file("chosen.plan")), edited) << "a refused plan changed the file";
    }
}

// The --plan path is checked at the start and again when a plan is posted, since the file may have
// come in between. notes.txt does not exist when the fixture starts its server, so start()
// succeeds; the POSTs then find a text file and after it a directory under that name, and both
// give 409.
TEST(Serve, ThePlanReplacesOnlyAPlanFile)
{
    Fixture f(std::uint64_t(64) << 20, "notes.txt");
    writeFile(f.work.file("notes.txt"), std::vector<unsigned char>{'m', 'y', ' ', 'n', 'o', 't', 'e', 's', '\n'});
    auto c = f.client();
    const std::string body = "{\"generation\": 1, \"groups\": [{\"group\": 1, \"keeper\": \"" + f.work.path +
                             "/pics/a0.bmp\", \"members\": [\"" + f.work.path + "/pics/a0.bmp\"]}]}";
    const httplib::Result r = c->Post("/api/plan", f.headers(true), body, "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 409) << r->body;
    EXPECT_EQ(readText(f.work.file("notes.txt")), "my notes\n");
    std::filesystem::remove(f.work.file("notes.txt"));
    std::filesystem::create_directory(f.work.file("notes.txt"));
    const httplib::Result dir = c->Post("/api/plan", f.headers(true), body, "application/json");
    ASSERT_TRUE(dir);
    EXPECT_EQ(dir->status, 409) << dir->body;

    // A --plan that names a file that is no plan already is refused at the start.
    const struct {
        const char* plan;
        const char* says;
    } kStarts[] = {
        {"pics/a0.bmp", "--plan pics/a0.bmp: exists and is not a plan, which no plan replaces"},
        {"notes.txt", "--plan notes.txt: not a regular file, which no plan replaces"},
    };
    for (const auto& k : kStarts) {
        SCOPED_TRACE(k.plan);
        // notes.txt is still the directory made above, hence the message that it is not a regular
        // file.
        serve::ServeOptions options;
        options.index = "idx";
        options.workingDirectory = f.work.path;
        options.port = 0;
        options.portGiven = true;
        options.token = kToken;
        options.plan = k.plan;
        serve::Server refused(options);
        std::string error;
        EXPECT_FALSE(refused.start(error));
        EXPECT_EQ(error, k.says);
    }
}

// The choices were made on the groups the page showed. After the index is written again, a
// plan of the old generation is refused and nothing is written; and a member that joined a
// group after the page showed it is never acted on.
TEST(Serve, APlanActsOnlyOnTheMembersShownOfItsOwnGeneration)
{
    Fixture f(std::uint64_t(64) << 20, "chosen.plan");
    const std::string p = f.work.path + "/pics/";
    // Begins without the opening brace, so that a body can be put together with no generation, the
    // old one or the new one in front.
    const std::string choice = "\"groups\": [{\"group\": 1, \"keeper\": \"" + p + "a0.bmp\", \"unmarked\": [], " +
                               "\"members\": [\"" + p + "a0.bmp\", \"" + p + "copy/a0.bmp\"]}]}";
    auto c = f.client();
    const httplib::Result shown = f.get("/api/duplicates");
    ASSERT_TRUE(shown);
    ASSERT_EQ(json(shown->body).field("generation")->text, "1");
    // Another copy of a0 indexed under the running server: group 1 has three members now.
    std::filesystem::copy_file(f.work.file("pics/a0.bmp"), f.work.file("pics/more/a0.bmp"));
    ASSERT_EQ(runSearch(f.work, "index idx pics").status, 0);
    // The first body names no generation, the second the old one. body[1] tells them apart: for
    // "{" it is the terminating zero, which gives 400, otherwise a quote, which gives 410.
    for (const char* body : {"{", "{\"generation\": 1, "}) {
        SCOPED_TRACE(body);
        const httplib::Result r = c->Post("/api/plan", f.headers(true), body + choice, "application/json");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, body[1] ? 410 : 400) << r->body;
        EXPECT_FALSE(std::filesystem::exists(f.work.file("chosen.plan")));
    }
    // The same choices for the new generation, still naming the two members shown: the third
    // is in the plan, and left alone.
    const httplib::Result r = c->Post("/api/plan", f.headers(true), "{\"generation\": 2, " + choice, "application/json");
    ASSERT_TRUE(r);
    ASSERT_EQ(r->status, 200) << r->body;
    const std::string plan = readText(f.work.file("chosen.plan"));
    // Steps over the plan's first line to group 1. Being in the group is not enough to be acted
    // on: more/a0.bmp was not in the list sent, so both its flags are false.
    const size_t line = plan.find('\n') + 1;
    const std::map<std::string, std::pair<bool, bool>> expected = {
        {p + "a0.bmp", {true, false}}, {p + "copy/a0.bmp", {false, true}}, {p + "more/a0.bmp", {false, false}}};
    EXPECT_EQ(flags(json(plan.substr(line, plan.find('\n', line) - line))), expected) << plan;
}

// 24 clients send 8 requests each, 192 in all. A connection that gives no answer counts as failed,
// just as a wrong status does.
TEST(Serve, ManyRequestsAtOnceAreAllAnswered)
{
    Fixture f;
    constexpr int kClients = 24, kEach = 8;
    std::atomic<int> ok{0}, failed{0};
    std::vector<std::thread> clients;
    const auto start = std::chrono::steady_clock::now();
    for (int t = 0; t < kClients; ++t)
        clients.emplace_back([&, t] {
            auto c = f.client();
            for (int k = 0; k < kEach; ++k) {
                // (t + k) % 3 shifts the kind of request from client to client, so the three kinds
                // run against each other and not in step. k stays below 8, within the entries of
                // the index.
                const std::string path = (t + k) % 3 == 0   ? "/api/info"
                                         : (t + k) % 3 == 1 ? "/api/query?entry=" + std::to_string(k) + "&gen=1"
                                                            : "/api/duplicates?min=0.9";
                const httplib::Result r = c->Get(path.c_str(), f.headers());
                (r && r->status == 200 ? ok : failed)++;
            }
        });
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(ok.load(), kClients * kEach);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(60));
}

// Connections that send half a head and then nothing each hold a thread until their read
// times out: with as many of them as the server has threads, and more, the page's requests
// are still answered at once.
TEST(Serve, IdleConnectionsDoNotStallTheOthers)
{
    Fixture f;
    constexpr int kIdle = 64;
    std::vector<int> idle;
    for (int k = 0; k < kIdle; ++k) {
        const int fd = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(uint16_t(f.server->port()));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        // Ends after the Host line, without the blank line that would complete the head, so the
        // server has to wait for the rest.
        const std::string half = "GET /api/info HTTP/1.1\r\nHost: " + f.host + "\r\n";
        ASSERT_EQ(write(fd, half.data(), half.size()), ssize_t(half.size()));
        idle.push_back(fd);
    }
    // Gives the server time to take the idle connections in, so that the timed requests meet them
    // already there.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        const auto start = std::chrono::steady_clock::now();
        const httplib::Result r = f.get("/api/info");
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 200);
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1500));
    }
    // The server closes them itself once they have sent nothing for a while (with a 400 for
    // the head left unfinished).
    int closed = 0;
    std::string said;
    for (const int fd : idle) {
        // read gives 0 when the server has closed the connection and -1 when six seconds pass with
        // nothing, so a connection left open keeps closed below 64. The sockets are read one after
        // another, but the server's waits for them run side by side.
        timeval tv{6, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buffer[4096];
        ssize_t n;
        std::string got;
        while ((n = read(fd, buffer, sizeof buffer)) > 0) got.append(buffer, size_t(n));
        if (n == 0) ++closed;
        if (said.empty()) said = got;
        close(fd);
    }
    EXPECT_TRUE(said.empty() || said.compare(0, 12, "HTTP/1.1 400") == 0) << said;
    EXPECT_EQ(closed, kIdle);
}

// Clients ask without a pause while a rename puts another index in place of the first. An answer
// must come from one index as a whole: files of pics with generation 1, or files of other with
// generation 2. The odd clients ask for duplicates and move on to the new index; the even ones
// insist on generation 1 and get 410 after the change, which is no failure.
TEST(Serve, AnIndexReplacedWhileRequestsRunIsTakenWholeAtTheNextRequest)
{
    Fixture f;
    makeCollection(f.work, "other", 100);
    ASSERT_EQ(runSearch(f.work, "index idx2 other").status, 0);
    std::atomic<bool> stop{false};
    std::atomic<int> mixed{0}, answered{0}, failed{0};
    std::atomic<uint64_t> newest{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 6; ++t)
        clients.emplace_back([&, t] {
            auto c = f.client();
            while (!stop) {
                const httplib::Result r =
                    c->Get(t % 2 ? "/api/duplicates?limit=5" : "/api/query?entry=0&gen=1", f.headers());
                if (!r || (r->status != 200 && r->status != 410)) {
                    ++failed;
                    continue;
                }
                if (r->status == 410) continue;
                ++answered;
                // Every path and picture of an answer is of the generation it names.
                const actions::JsonValue v = json(r->body);
                const std::string g = v.field("generation")->text;
                const std::string dir = f.work.path + (g == "1" ? "/pics/" : "/other/");
                newest = std::max<uint64_t>(newest, std::stoull(g));
                const std::string& body = r->body;
                // Goes through the body as text, so paths are found at whatever depth they stand.
                // 9 and 13 are the lengths of the two strings searched for. The generation is
                // compared with its slash, so that 1 does not match the beginning of 10.
                for (size_t at = 0; (at = body.find("\"path\": \"", at)) != std::string::npos; at += 9)
                    if (body.compare(at + 9, dir.size(), dir) != 0) ++mixed;
                for (size_t at = 0; (at = body.find("\"pic\": \"/pic/", at)) != std::string::npos; at += 13)
                    if (body.compare(at + 13, g.size() + 1, g + "/") != 0) ++mixed;
            }
        });
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    // rename swaps the name in one step: whoever opens idx gets the old file or the new one,
    // whole, and the old one stays readable for those who have it open. The waits before and after
    // leave time for answers of both generations.
    ASSERT_EQ(std::rename(f.work.file("idx2").c_str(), f.work.file("idx").c_str()), 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    stop = true;
    for (std::thread& t : clients) t.join();
    EXPECT_EQ(mixed.load(), 0);
    EXPECT_EQ(failed.load(), 0);
    EXPECT_GT(answered.load(), 0);
    EXPECT_EQ(newest.load(), 2u);
    const httplib::Result info = f.get("/api/info");
    ASSERT_TRUE(info);
    EXPECT_EQ(json(info->body).field("generation")->text, "2");
    const httplib::Result stale = f.get("/api/query?entry=0&gen=1");
    ASSERT_TRUE(stale);
    EXPECT_EQ(stale->status, 410);
}

// An index made shorter in place under the server (not replaced, as index does) has lost the
// bytes its mapping reads: the requests that would read it get 503, the page itself still
// loads, and a whole index put in its place is answered from again.
TEST(Serve, AnIndexCutShortInPlaceIsAnswered503UntilReplaced)
{
    Fixture f;
    ASSERT_EQ(f.get("/api/duplicates")->status, 200);
    const std::uintmax_t size = std::filesystem::file_size(f.work.file("idx"));
    // The file stays the same one and loses its end, so a read of the mapping on a page past the
    // new end raises SIGBUS instead of returning. The requests ask for the last entry, 8, and for
    // a min other than the view already searched, so that nothing kept from before can answer
    // them.
    std::filesystem::resize_file(f.work.file("idx"), size / 3);
    for (const char* path : {"/api/info", "/api/duplicates?min=0.9", "/api/query?entry=8&gen=1", "/pic/1/8"}) {
        SCOPED_TRACE(path);
        const httplib::Result r = f.get(path);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->status, 503) << r->body;
        EXPECT_NE(r->body.find("cut short in place"), std::string::npos) << r->body;
    }
    EXPECT_EQ(f.get("/")->status, 200);
    // Written beside the cut file and renamed over it, as a replacement is. The pictures are the
    // same, but it still counts as generation 2, so the query after it must name gen=2.
    ASSERT_EQ(runSearch(f.work, "index idx2 pics").status, 0);
    ASSERT_EQ(std::rename(f.work.file("idx2").c_str(), f.work.file("idx").c_str()), 0);
    const httplib::Result info = f.get("/api/info");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->status, 200);
    EXPECT_EQ(json(info->body).field("generation")->text, "2");
    EXPECT_EQ(f.get("/api/query?entry=8&gen=2")->status, 200);
}

// Runs the program through the shell, as a user does: it prints its address and goes on until a
// signal. Its exit status comes through status.txt, because system() returns the status of the
// subshell, whose last command is the echo.
TEST(Serve, TheCommandPrintsItsAddressAndStopsOnCtrlCOrTermWithStatus0)
{
    const TempDir work;
    makeCollection(work, "pics", 1);
    ASSERT_EQ(runSearch(work, "index idx pics").status, 0);
    // Only loopback addresses are listened on here; an address of no interface of the machine
    // (TEST-NET-1) is refused with the reason.
    const struct {
        const char* args;
        const char* status;
        const char* signal;
    } kCases[] = {{"--port 0", "0\n", "INT"},
                  {"--port 0 --bind 127.0.0.1", "0\n", "TERM"},
                  {"--port 0 --bind 192.0.2.1", "2\n", "INT"}};
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.args);
        // Waits up to 5 s (50 times 0.1 s) for the first output, and less if the process has
        // ended, as with the refused address. A shell without job control starts a background
        // command with SIGINT ignored, so the INT row also shows that the program sets a handler
        // of its own.
        const std::string script = "cd '" + work.path + "' && rm -f out.txt err.txt status.txt && ('" CEDD_SEARCH_PROGRAM "' serve idx " + c.args +
                                   " >out.txt 2>err.txt & pid=$!; for i in $(seq 50); do [ -s out.txt ] && break; "
                                   "kill -0 $pid 2>/dev/null || break; sleep 0.1; done; kill -" + std::string(c.signal) +
                                   " $pid 2>/dev/null; wait $pid; echo $? >status.txt)";
        ASSERT_EQ(std::system(script.c_str()), 0);
        const std::string out = readText(work.file("out.txt")), err = readText(work.file("err.txt"));
        EXPECT_EQ(readText(work.file("status.txt")), c.status) << err;
        EXPECT_EQ(err.find("warning"), std::string::npos) << err;
        // The refused address leaves standard output empty, so a script that reads the address
        // there gets none; the reason goes to standard error, with the port as it was asked for,
        // 0.
        if (std::string(c.status) == "2\n") {
            EXPECT_EQ(out, "");
            EXPECT_EQ(err, "cedd-search: cannot listen on 192.0.2.1:0 (taken, or not an address of this machine)\n");
            continue;
        }
        // 17 is the length of the scheme, address and colon; the port after them is not known
        // beforehand. The last check counts 32 characters of token and a newline, so nothing else
        // follows the token.
        EXPECT_EQ(out.compare(0, 17, "http://127.0.0.1:"), 0) << out;
        const size_t token = out.find("/?token=");
        ASSERT_NE(token, std::string::npos) << out;
        EXPECT_EQ(out.size() - token, std::string("/?token=").size() + 32 + 1) << out;
    }
    // The taken default port gives the next one.
    const int blocker = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(serve::kDefaultPort));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // This fails when another process already has the port. The command is run all the same, but
    // the check of the port it printed is then left out.
    const bool blocked = bind(blocker, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && listen(blocker, 1) == 0;
    const std::string script = "cd '" + work.path + "' && rm -f out.txt && ('" CEDD_SEARCH_PROGRAM "' serve idx >out.txt 2>err.txt & "
                               "pid=$!; for i in $(seq 50); do [ -s out.txt ] && break; sleep 0.1; done; "
                               "kill -INT $pid; wait $pid)";
    std::system(script.c_str());
    if (blocked)
        EXPECT_EQ(readText(work.file("out.txt")).compare(0, 21, "http://127.0.0.1:8470"), 1)
            << readText(work.file("out.txt"));
    close(blocker);
}

}  // namespace
