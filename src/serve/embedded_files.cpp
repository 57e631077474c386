/*
 * Looks up the built-in files by exact, case-sensitive name and derives a Content-Type from a
 * name's ending; the pointer returned leads into the static table, so nobody frees it.
 */
#include "serve/embedded_files.h"

#include <cstring>

namespace serve {

const EmbeddedFile* embeddedFile(const std::string& name)
{
    for (std::size_t i = 0; i < kEmbeddedFileCount; ++i)
        if (name == kEmbeddedFiles[i].name) return &kEmbeddedFiles[i];
    return nullptr;
}

const char* contentTypeOf(const std::string& name)
{
    static const struct {
        const char* extension;
        const char* type;
    } kTypes[] = {
        {".html", "text/html; charset=utf-8"}, {".js", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".json", "application/json"},
        {".svg", "image/svg+xml"},             {".png", "image/png"},
        {".jpg", "image/jpeg"},                {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"}, {".woff2", "font/woff2"},
    };
    for (const auto& t : kTypes) {
        const std::size_t n = std::strlen(t.extension);
        // The point is part of the suffix, so "data.json" does not match ".js". A name that is
        // nothing but an extension falls through to the default type.
        if (name.size() > n && name.compare(name.size() - n, n, t.extension) == 0) return t.type;
    }
    return "application/octet-stream";
}

}  // namespace serve
