#pragma once
// The page's files (web/ of the source tree), built into the program so that it needs no
// files beside it and serves nothing from the disk (the table is made by
// cmake/embed_files.cmake).

#include <cstddef>
#include <string>

namespace serve {

struct EmbeddedFile {
    const char* name;           // its path below web/: "index.html", "app.js"
    const unsigned char* data;
    std::size_t size;
};

// The files, in byte order of their names.
extern const EmbeddedFile kEmbeddedFiles[];
extern const std::size_t kEmbeddedFileCount;

// The file called name, or null.
const EmbeddedFile* embeddedFile(const std::string& name);
// The Content-Type of a file by its extension.
const char* contentTypeOf(const std::string& name);

}  // namespace serve
