#pragma once
#include <array>
#include <cstddef>
#include <type_traits>

// The fifteen kernels of the descriptor chain, in the order of their first launch.
enum class Kernel : int {
#define CEDD_KERNEL(name, params) name,
#include "kernels/kernels.def"
#undef CEDD_KERNEL
};
constexpr int kKernelCount = 0
#define CEDD_KERNEL(name, params) +1
#include "kernels/kernels.def"
#undef CEDD_KERNEL
    ;

const char* kernelName(Kernel k);

struct Dim3 {
    unsigned x = 1, y = 1, z = 1;
    unsigned count() const { return x * y * z; }
    bool operator==(const Dim3& o) const { return x == o.x && y == o.y && z == o.z; }
};

// One kernel argument value, kept with its type so that every executor can hand it on as the
// kernel's parameter: the CUDA executor by address, the host executors by value.
struct KernelArg {
    enum class Kind : unsigned char { Pointer, Int, Bool } kind = Kind::Int;
    union {
        void* pointer;
        int integer;
        bool flag;
    };
    KernelArg() : integer(0) {}
    KernelArg(const void* p) : kind(Kind::Pointer), pointer(const_cast<void*>(p)) {}
    KernelArg(int i) : kind(Kind::Int), integer(i) {}
    KernelArg(bool b) : kind(Kind::Bool), flag(b) {}
    void* address() { return kind == Kind::Pointer ? static_cast<void*>(&pointer)
                             : kind == Kind::Int   ? static_cast<void*>(&integer)
                                                   : static_cast<void*>(&flag); }
    // The value as parameter type T of a kernel (a pointer, int or bool).
    template <class T> T as() const
    {
        if constexpr (std::is_pointer_v<T>) return static_cast<T>(pointer);
        else if constexpr (std::is_same_v<T, bool>) return flag;
        else return integer;
    }
    template <class T> static constexpr Kind kindOf()
    {
        static_assert(std::is_pointer_v<T> || std::is_same_v<T, int> || std::is_same_v<T, bool>,
                      "kernel parameters are pointers, ints and bools");
        return std::is_pointer_v<T> ? Kind::Pointer : std::is_same_v<T, bool> ? Kind::Bool : Kind::Int;
    }
};

constexpr int kMaxThreadsPerBlock = 512;
constexpr int kMaxKernelArgs = 7;

struct Launch {
    Kernel kernel = Kernel::initThresholds;
    Dim3 grid, block;
    unsigned sharedBytes = 0;
    std::array<KernelArg, kMaxKernelArgs> args{};
    int argCount = 0;

    template <class T> T* ptr(int i) const { return static_cast<T*>(args[i].pointer); }
    int integer(int i) const { return args[i].integer; }
    bool flag(int i) const { return args[i].flag; }
};

// Builds a launch from its argument values in declaration order.
template <class... Args>
Launch makeLaunch(Kernel k, Dim3 grid, Dim3 block, unsigned sharedBytes, Args... values)
{
    static_assert(sizeof...(Args) <= kMaxKernelArgs, "too many kernel arguments");
    Launch l;
    l.kernel = k;
    l.grid = grid;
    l.block = block;
    l.sharedBytes = sharedBytes;
    l.argCount = int(sizeof...(Args));
    int i = 0;
    ((l.args[i++] = KernelArg(values)), ...);
    return l;
}
