#pragma once
#include "kernels/launch.h"

#include <utility>

// One typed entry per kernel of kernels.def, in its order. The CUDA kernels, their emulated
// copies and the host twins all have exactly these parameter lists, so one table type carries
// any of them, and an entry of the wrong kernel type does not compile.
struct KernelFunctions {
#define CEDD_KERNEL(name, params) void(*name) params;
#include "kernels/kernels.def"
#undef CEDD_KERNEL
};

// A table is filled from the same list, so its entries stand in the members' order:
//   const KernelFunctions t = {
//   #define CEDD_KERNEL(name, params) ns::name,
//   #include "kernels/kernels.def"
//   #undef CEDD_KERNEL
//   };

namespace kernel_signature {
template <class... P, std::size_t... I>
void invoke(void (*f)(P...), const Launch& l, std::index_sequence<I...>)
{
    f(l.args[I].template as<P>()...);
}
// Calls f with the launch's argument values converted to f's parameter types.
template <class... P>
void invoke(void (*f)(P...), const Launch& l)
{
    invoke(f, l, std::index_sequence_for<P...>{});
}

template <class... P>
bool matches(void (*)(P...), const Launch& l)
{
    constexpr KernelArg::Kind kinds[] = {KernelArg::kindOf<P>()..., KernelArg::Kind::Int};
    if (l.argCount != int(sizeof...(P))) return false;
    for (std::size_t i = 0; i < sizeof...(P); ++i)
        if (l.args[i].kind != kinds[i]) return false;
    return true;
}

template <class... P, std::size_t... I>
void unpack(void (*)(P...), void* const* params, Launch& l, std::index_sequence<I...>)
{
    l.argCount = int(sizeof...(P));
    ((l.args[I] = KernelArg(*static_cast<const P*>(params[I]))), ...);
}
// Fills a launch's arguments from one address per parameter, as the CUDA runtime gets them.
template <class... P>
void unpack(void (*f)(P...), void* const* params, Launch& l)
{
    unpack(f, params, l, std::index_sequence_for<P...>{});
}
}  // namespace kernel_signature

// Calls the launch's kernel from the table with the launch's argument values.
void callKernel(const KernelFunctions& f, const Launch& l);

// True when the launch carries exactly its kernel's parameters: their number and kinds.
bool argumentsMatch(const Launch& l);

// The arguments of kernel k read from one address per parameter (the CUDA runtime's form).
void unpackArguments(Kernel k, void* const* params, Launch& l);

// The kernel of that name, if there is one.
bool kernelNamed(const char* name, Kernel& k);

// Threads of the calcSubBlocks launch: the smallest power of two P with 2P >= n.
unsigned subBlockThreads(int n);

// The geometry each kernel is written for. Only calcSubBlocks depends on the image (through
// n); it alone has dynamic shared memory, one int per thread.
struct Geometry {
    Dim3 grid, block;
    unsigned sharedBytes;
};
Geometry kernelGeometry(Kernel k, int n);

// The host twins: the same results as the kernels, computed a whole grid at a time.
namespace host {
extern const KernelFunctions kKernels;
}
