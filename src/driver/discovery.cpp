#include "driver/discovery.h"

#include <dirent.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

bool matchesBmpPattern(const std::string& name)
{
    static const char kSuffix[] = ".bmp";
    if (name.size() < 4) return false;
    for (int i = 0; i < 4; ++i)
        if (std::tolower(static_cast<unsigned char>(name[name.size() - 4 + i])) != kSuffix[i]) return false;
    return true;
}

namespace {
// The name with control characters shown as escapes, so the report stays one line.
std::string printable(const std::string& name)
{
    std::string out;
    for (const unsigned char c : name) {
        if (c == '\n') out += "\\n";
        else if (c == '\r') out += "\\r";
        else out += char(c);
    }
    return out;
}
}  // namespace

std::optional<std::vector<std::string>> findBmpEntries(const std::string& dir, bool reportSkipped)
{
    DIR* d = opendir(dir.c_str());
    if (!d) return std::nullopt;
    std::vector<std::string> names;
    while (const dirent* e = readdir(d)) {
        const std::string name = e->d_name;
        if (!matchesBmpPattern(name)) continue;
        if (name.find_first_of("\r\n") != std::string::npos) {
            if (reportSkipped)
                std::fprintf(stderr, "Skipping %s: a file name with a line end cannot be written to ReviDIZI.txt.\n",
                             printable(name).c_str());
            continue;
        }
        names.push_back(name);
    }
    closedir(d);
    std::sort(names.begin(), names.end(),
              [](const std::string& a, const std::string& b) { return std::strcmp(a.c_str(), b.c_str()) < 0; });
    return names;
}
