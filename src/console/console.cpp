#include "console/console.h"

#include <cstdio>

namespace console {

std::string escapeName(const std::string& name)
{
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(name.size());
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
    const bool out = std::fflush(stdout) != 0 || std::ferror(stdout);
    const bool err = std::fflush(stderr) != 0 || std::ferror(stderr);
    return out || err;
}

}  // namespace console
