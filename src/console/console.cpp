/*
 * Makes names, counts and sizes fit to show on a terminal, and reads typed numbers back into
 * integers. The functions share no state. A parser that returns false leaves its output argument
 * as it was, so a caller's default survives bad input.
 */
#include "console/console.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace console {

std::string escapeName(const std::string& name)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
    // Taken unsigned, bytes from 0x80 up (as in UTF-8 names) pass through unchanged, while 0x1b
    // becomes \x1B.
    for (const unsigned char c : name) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else if (c == '\t') out += "\\t";
        else if (c < 0x20 || c == 0x7f) out += std::string("\\x") + kHex[c >> 4] + kHex[c & 15];
        else out += char(c);
    }
    return out;
}

bool consoleFailed()
{
    // Two separate statements, so that a failure on standard output can't keep standard error from
    // being flushed.
    const bool out = std::fflush(stdout) != 0 || std::ferror(stdout);
    const bool err = std::fflush(stderr) != 0 || std::ferror(stderr);
    return out || err;
}

std::string counted(std::uint64_t n, const char* one, const char* many)
{
    return std::to_string(n) + " " + (n == 1 ? one : many);
}

std::string memoryText(std::uint64_t bytes)
{
    if (bytes == 1) return "1 byte";
    return bytes < (std::uint64_t(1) << 20) ? std::to_string(bytes) + " bytes" : std::to_string(bytes >> 20) + " MiB";
}

bool parseWhole(const std::string& text, std::uint64_t& value)
{
    if (text.empty()) return false;
    std::uint64_t v = 0;
    for (const char c : text) {
        if (c < '0' || c > '9') return false;
        const std::uint64_t digit = std::uint64_t(c - '0');
        // Tested before the multiplication, which would wrap silently: v * 10 + digit fits exactly
        // when v is within this bound.
        if (v > (UINT64_MAX - digit) / 10) return false;
        v = v * 10 + digit;
    }
    value = v;
    return true;
}

bool parseAmount(const std::string& text, std::uint64_t& value)
{
    // strtoull would skip leading blanks and take a sign, turning "-1" into a huge number, so the
    // first character must be a digit.
    if (text.empty() || text[0] < '0' || text[0] > '9') return false;
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(text.c_str(), &end, 10);
    if (errno) return false;
    std::string suffix(end);
    for (char& c : suffix) c = char(std::toupper(static_cast<unsigned char>(c)));
    int shift = 0;
    if (!suffix.empty()) {
        const std::string unit = suffix.substr(1);
        if (unit != "" && unit != "B" && unit != "IB") return false;
        switch (suffix[0]) {
        case 'K': shift = 10; break;
        case 'M': shift = 20; break;
        case 'G': shift = 30; break;
        case 'T': shift = 40; break;
        default: return false;
        }
    }
    // With K, v may be at most 2^54 - 1; the shift would drop the high bits of anything larger.
    if (shift && v > (~0ull >> shift)) return false;
    value = std::uint64_t(v) << shift;
    return true;
}

}  // namespace console
