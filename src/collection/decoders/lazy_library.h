#pragma once
// The decoding libraries with many dependencies of their own (libheif with its HEVC and AV1
// codecs, libjxl, libtiff) are loaded when the first file of their format is met, not with
// the program: every library the loader maps at start-up runs its start-up code on the main
// thread's stack, and under a small stack limit (ulimit -s 16) some crash there (libnuma,
// which x265 brings) or the loader runs out of it, before main could move the work to a
// thread of known stack size.
#include <mutex>
#include <string>

// Loads soname once and finds each function of list in it; error() is why not, if not.
// A library is kept loaded for the rest of the run.
class LazyLibrary {
public:
    struct Symbol {
        void** address;
        const char* name;
    };
    template <std::size_t N>
    bool load(const char* soname, const Symbol (&symbols)[N])
    {
        std::call_once(once_, [&] { open(soname, symbols, N); });
        return error_.empty();
    }
    const std::string& error() const { return error_; }

private:
    void open(const char* soname, const Symbol* symbols, std::size_t count);
    std::once_flag once_;
    std::string error_;
};

// Declares a pointer named as the library's function, of its type, and its entry in a table.
#define CEDD_LIBRARY_POINTER(name) decltype(&::name) name = nullptr;
#define CEDD_LIBRARY_SYMBOL(name) {reinterpret_cast<void**>(&lib.name), #name},

// In a decoder's unnamed namespace: `lib`, the functions that FUNCTIONS(X) lists as X(name)
// (called as lib.name), `library`, and loadFunctions(), true once they are all found in SONAME.
#define CEDD_LAZY_LIBRARY(SONAME, FUNCTIONS)                                                  \
    struct Functions {                                                                        \
        FUNCTIONS(CEDD_LIBRARY_POINTER)                                                       \
    };                                                                                        \
    Functions lib;                                                                            \
    LazyLibrary library;                                                                      \
    bool loadFunctions()                                                                      \
    {                                                                                         \
        static const LazyLibrary::Symbol kSymbols[] = {FUNCTIONS(CEDD_LIBRARY_SYMBOL)};       \
        return library.load(SONAME, kSymbols);                                                \
    }
