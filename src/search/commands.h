#pragma once
// The search subcommands of cedd-search: query, duplicates and export. Each takes the words
// after its own name, prints its results and failures on the given streams and returns the
// exit status: 0 done, 1 some query could not be answered (the others were), 2 bad usage or a
// bad index (nothing, or nothing more, written).

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "search/dot.h"
#include "search/score.h"

namespace search {

constexpr int kExitQueryFailed = 1;
constexpr int kExitBadRun = 2;

using ImageDescriber = bool (*)(const std::string& path, uint8_t (&levels)[kLevels], std::string& error);

struct CommandContext {
    std::FILE* out = stdout;
    std::FILE* err = stderr;
    DotKernel kernel = bestDotKernel();
    int threads = 0;                          // 0: every usable core
    ImageDescriber describe = nullptr;        // null: the engine's own (describeImageFile)
    std::string workingDirectory;             // of relative entry paths; empty: the process's
};

// cedd-search query INDEX QUERY... [-k K]
int runQuery(const std::vector<std::string>& args, const CommandContext& context = {});
// cedd-search duplicates INDEX [--min T] [--groups]
int runDuplicates(const std::vector<std::string>& args, const CommandContext& context = {});
// cedd-search export INDEX OUT
int runExport(const std::vector<std::string>& args, const CommandContext& context = {});

}  // namespace search
