// The index benchmark's baseline: `cedd-search index` with the same walk, worker pool and
// decoders, decoding every picture but taking no sums, describing nothing and writing no
// index. The difference to a real run is what the descriptors and the index cost.
//   index_baseline SCRATCH PATH...      (SCRATCH: an index path that is locked, never written)
#include <cstdio>

#include "collection/index_run.h"
#include "main/search/subcommands.h"
#include "platform/platform.h"

int main(int argc, char** argv)
{
    platform::prepareProcess();
    if (argc < 3) {
        std::fprintf(stderr, "usage: index_baseline SCRATCH PATH...\n");
        return 2;
    }
    collection::IndexRunOptions options;
    options.index = argv[1];
    options.paths.assign(argv + 2, argv + argc);
    options.decodeOnly = true;
    frontend::StderrReporter reporter{frontend::FrontEnd{}};
    options.reporter = &reporter;
    return collection::runIndex(options).status;
}
