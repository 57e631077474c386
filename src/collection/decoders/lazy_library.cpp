#include "collection/decoders/lazy_library.h"

#include <dlfcn.h>

void LazyLibrary::open(const char* soname, const Symbol* symbols, std::size_t count)
{
    void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
        const char* text = dlerror();
        error_ = text ? text : std::string(soname) + ": cannot be loaded";
        return;
    }
    for (std::size_t i = 0; i < count; ++i) {
        *symbols[i].address = dlsym(handle, symbols[i].name);
        if (!*symbols[i].address) {
            error_ = std::string(soname) + " has no " + symbols[i].name;
            return;
        }
    }
}
