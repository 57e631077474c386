/*
 * Loads a shared library at run time and fills the caller's function pointers from it by name.
 */
#include "collection/decoders/lazy_library.h"

#include "platform/files.h"

void LazyLibrary::open(const char* soname, const Symbol* symbols, std::size_t count)
{
    void* handle = platform::loadLibrary(soname, error_);
    if (!handle) return;
    for (std::size_t i = 0; i < count; ++i) {
        *symbols[i].address = platform::librarySymbol(handle, symbols[i].name);
        // Stops at the first missing name; later pointers are left untouched.
        if (!*symbols[i].address) {
            error_ = std::string(soname) + " has no " + symbols[i].name;
            return;
        }
    }
}
