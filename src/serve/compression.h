#pragma once
// The compression of the server's text answers, done here rather than by the HTTP library:
// Debian's cpp-httplib prefers brotli at its slowest setting whenever the browser offers it,
// which took longer than the whole rest of a duplicates page (a 50-group page 540 to 890 ms
// instead of 260). gzip at a fast level shrinks JSON nearly as much in a fraction of the time.

#include <cstddef>
#include <string>

namespace serve {

// The level for answers made per request (JSON): fast; and for the page's own files,
// compressed once when the server starts.
constexpr int kFastLevel = 1;
constexpr int kBestLevel = 9;
// Bodies shorter than this go as they are: the gzip frame would cost more than it saves.
constexpr std::size_t kSmallestCompressed = 512;

// Whether an Accept-Encoding header takes gzip ("gzip" or "*" without q=0).
bool takesGzip(const std::string& acceptEncoding);
// Whether a Content-Type is text worth compressing (text/*, JSON, JavaScript, SVG).
bool compressible(const std::string& contentType);
// The bytes as a gzip stream at the level (1 to 9); false when zlib fails (out of memory).
bool gzipped(const char* data, std::size_t size, int level, std::string& out);

}  // namespace serve
