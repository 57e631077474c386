/*
 * Lists a directory's image names by filtering what the platform search returns and sorting what
 * is left. A failed search gives nullopt, while a directory without matches gives an empty vector.
 */
#include "driver/discovery.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "console/console.h"
#include "platform/platform.h"

bool matchesBmpPattern(const std::string& name)
{
    static const char kSuffix[] = ".bmp";
    // Shorter names would make size() - 4 wrap around; ".bmp" alone is long enough and matches.
    if (name.size() < 4) return false;
    // For "A.BMP" the comparison starts at index 1. The cast keeps bytes above 127 from reaching
    // tolower as negative values, which is undefined.
    for (int i = 0; i < 4; ++i)
        if (std::tolower(static_cast<unsigned char>(name[name.size() - 4 + i])) != kSuffix[i]) return false;
    return true;
}

std::optional<std::vector<std::string>> findBmpEntries(const std::string& dir, bool reportSkipped,
                                                       std::string* reason)
{
    std::vector<std::string> entries;
    std::string why;
    if (!platform::searchImages(dir, entries, why)) {
        if (reason) *reason = why;
        return std::nullopt;
    }
    std::vector<std::string> names;
    for (std::string& name : entries) {
        if (!matchesBmpPattern(name)) continue;
        if (name.find_first_of("\r\n") != std::string::npos) {
            if (reportSkipped)
                std::fprintf(stderr, "Skipping %s: a file name with a line end cannot be written to ReviDIZI.txt.\n",
                             console::escapeName(name).c_str());
            continue;
        }
        names.push_back(std::move(name));
    }
    platform::sortImageNames(names);
    return names;
}
