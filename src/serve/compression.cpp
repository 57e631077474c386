/*
 * Decides whether a body may go out gzip-compressed and does the compressing. Both header tests
 * first cut parameters off and normalise with lowerTrimmed, so case and surrounding blanks do not
 * matter. The compression is a single zlib call into a buffer sized beforehand, with no state kept
 * between calls.
 */
#include "serve/compression.h"

#include <zlib.h>

#include <cctype>

namespace serve {

namespace {

std::string lowerTrimmed(const std::string& text, std::size_t begin, std::size_t end)
{
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t')) ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t')) --end;
    std::string out = text.substr(begin, end - begin);
    // Through unsigned char, because tolower is undefined for the negative values a plain char can
    // hold.
    for (char& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Whether a coding's parameters ("q=0.5") leave it wanted: any q but zero.
bool wanted(const std::string& parameters)
{
    const std::size_t q = parameters.find("q=");
    if (q == std::string::npos) return true;
    // Any non-zero digit settles it: "0.5" passes over 0 and the point and stops at 5, while
    // "0.000" runs to the end and counts as refused.
    for (std::size_t at = q + 2; at < parameters.size(); ++at) {
        const char c = parameters[at];
        if (c >= '1' && c <= '9') return true;
        if (c != '0' && c != '.') break;
    }
    return false;
}

}  // namespace

bool takesGzip(const std::string& acceptEncoding)
{
    // An empty header or a trailing comma gives one last empty item, which matches no coding; at
    // then passes size() and ends the loop.
    for (std::size_t at = 0; at <= acceptEncoding.size();) {
        std::size_t end = acceptEncoding.find(',', at);
        if (end == std::string::npos) end = acceptEncoding.size();
        const std::string item = lowerTrimmed(acceptEncoding, at, end);
        const std::size_t semicolon = item.find(';');
        const std::string coding = lowerTrimmed(item, 0, semicolon == std::string::npos ? item.size() : semicolon);
        if ((coding == "gzip" || coding == "x-gzip" || coding == "*") &&
            wanted(semicolon == std::string::npos ? "" : item.substr(semicolon + 1)))
            return true;
        at = end + 1;
    }
    return false;
}

bool compressible(const std::string& contentType)
{
    const std::string type = lowerTrimmed(contentType, 0, contentType.find(';') == std::string::npos
                                                               ? contentType.size()
                                                               : contentType.find(';'));
    return type.compare(0, 5, "text/") == 0 || type == "application/json" || type == "application/x-ndjson" ||
           type == "application/javascript" || type == "image/svg+xml";
}

bool gzipped(const char* data, std::size_t size, int level, std::string& out)
{
    if (size > (std::size_t(1) << 30)) return false;   // beyond what one call of zlib is given
    z_stream z{};
    // 15 bits of window, and 16 more for the gzip frame rather than zlib's.
    if (deflateInit2(&z, level, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    // deflateBound covers the worst case for these settings, so one deflate with Z_FINISH can
    // complete even when the data does not shrink.
    out.resize(deflateBound(&z, uLong(size)) + 32);
    z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data));
    z.avail_in = uInt(size);
    z.next_out = reinterpret_cast<Bytef*>(&out[0]);
    z.avail_out = uInt(out.size());
    const int done = deflate(&z, Z_FINISH);
    // avail_out is now the unused rest, so this cuts out to the bytes written.
    out.resize(out.size() - z.avail_out);
    deflateEnd(&z);
    return done == Z_STREAM_END;
}

}  // namespace serve
