// Writes a synthetic index for the search benchmark: N descriptors in clusters of near-copies
// (a sparse random base and copies with a few levels moved by one), the way a collection with
// resized, recompressed and cropped copies looks to the scan.
//   make_search_index INDEX N SEED [--levels FILE] [--queries FILE COUNT] [--descriptors FILE]
// --levels also writes the levels alone (N x 144 bytes, in index order), the file the baseline
// reads; --queries writes COUNT query descriptors, one a line: copies of entries with a few
// levels moved; --descriptors writes the entries as a descriptor file of cedd instead of INDEX
// (for `cedd-search import`). --cluster-max M (M > 8) makes one cluster in a thousand a burst of
// 9 to M copies, as burst shots and edited exports give; the other clusters, and without it
// all, are of 1 to 8 as before, from the same random numbers. --photo-like makes the levels as a
// photograph's descriptor has them instead: a few colours (white, grey and black and the warm
// hues the most often) carried by all six texture groups in different strengths, so that most
// bins are empty, the same bins are set in most pictures and a few levels dominate; its copies
// move set levels mostly.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "collection/index_file.h"

namespace {

struct Random {
    uint64_t state;
    uint64_t next()
    {
        uint64_t z = (state += 0x9E3779B97F4A7C15ull);
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    unsigned below(unsigned n) { return unsigned(next() % n); }
};

void nudge(uint8_t* levels, Random& rng, unsigned changes)
{
    for (; changes > 0; --changes) {
        uint8_t& v = levels[rng.below(collection::kLevelBytes)];
        v = uint8_t(v == 0 ? 1 : v == 7 ? 6 : v + (rng.below(2) ? 1 : -1));
    }
}

// A base as a photograph's descriptor looks: bin g * 24 + c is colour c in texture group g,
// each set in proportion to its colour's and its group's weight, the strongest at level 7.
void photoLike(uint8_t* levels, Random& rng)
{
    unsigned colour[24] = {}, group[6];
    const unsigned colours = 2 + rng.below(6);
    for (unsigned k = 0; k < colours; ++k) {
        // Colours 0..2 are white, grey and black; then seven hues of three brightnesses each,
        // the first hues (reds and oranges: skin, wood, earth) more often than the last.
        unsigned c;
        if (rng.below(5) < 2) {
            c = rng.below(3);
        } else {
            unsigned hue = rng.below(28), h = 0;
            for (unsigned weight = 7; hue >= weight; hue -= weight--) ++h;
            c = 3 + 3 * h + rng.below(3);
        }
        colour[c] += 1 + rng.below(8);
    }
    for (unsigned& g : group) g = 1 + rng.below(4);
    group[rng.below(6)] += 4;
    unsigned strongest = 0;
    for (unsigned g = 0; g < 6; ++g)
        for (unsigned c = 0; c < 24; ++c) strongest = std::max(strongest, group[g] * colour[c]);
    for (unsigned g = 0; g < 6; ++g)
        for (unsigned c = 0; c < 24; ++c)
            levels[g * 24 + c] = uint8_t((14 * group[g] * colour[c] + strongest) / (2 * strongest));
}

// A copy's changes: levels moved by one, most of them set ones.
void nudgeSet(uint8_t* levels, Random& rng, unsigned changes)
{
    for (; changes > 0; --changes) {
        unsigned at = rng.below(collection::kLevelBytes);
        for (unsigned tries = 0; tries < 8 && levels[at] == 0 && rng.below(4) != 0; ++tries)
            at = rng.below(collection::kLevelBytes);
        uint8_t& v = levels[at];
        v = uint8_t(v == 0 ? 1 : v == 7 ? 6 : v + (rng.below(2) ? 1 : -1));
    }
}

bool writeAll(const std::string& path, const void* data, size_t bytes)
{
    std::FILE* f = std::fopen(path.c_str(), "wb");
    const bool ok = f && std::fwrite(data, 1, bytes, f) == bytes;
    return f && std::fclose(f) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 4) {
        std::fprintf(stderr, "usage: make_search_index INDEX N SEED [--levels FILE] [--queries FILE COUNT]\n");
        return 2;
    }
    const std::string indexPath = argv[1];
    const size_t n = std::strtoull(argv[2], nullptr, 10);
    Random rng{std::strtoull(argv[3], nullptr, 10)};
    std::string levelsPath, queriesPath, descriptorsPath;
    size_t queryCount = 0;
    unsigned clusterMax = 8;
    bool photo = false;
    for (int i = 4; i < argc; ++i) {
        if (!std::strcmp(argv[i], "--levels") && i + 1 < argc) {
            levelsPath = argv[++i];
        } else if (!std::strcmp(argv[i], "--descriptors") && i + 1 < argc) {
            descriptorsPath = argv[++i];
        } else if (!std::strcmp(argv[i], "--cluster-max") && i + 1 < argc) {
            clusterMax = unsigned(std::strtoul(argv[++i], nullptr, 10));
            if (clusterMax < 8) {
                std::fprintf(stderr, "make_search_index: --cluster-max takes at least 8\n");
                return 2;
            }
        } else if (!std::strcmp(argv[i], "--photo-like")) {
            photo = true;
        } else if (!std::strcmp(argv[i], "--queries") && i + 2 < argc) {
            queriesPath = argv[++i];
            queryCount = std::strtoull(argv[++i], nullptr, 10);
        } else {
            std::fprintf(stderr, "make_search_index: unknown argument %s\n", argv[i]);
            return 2;
        }
    }

    collection::IndexContents contents;
    contents.entries.resize(n);
    uint8_t base[collection::kLevelBytes] = {};
    size_t clusterLeft = 0;
    for (size_t i = 0; i < n; ++i) {
        collection::IndexEntry& e = contents.entries[i];
        if (clusterLeft == 0) {
            // Most bins of a real descriptor are empty; a few carry most of the weight.
            if (photo)
                photoLike(base, rng);
            else
                for (uint8_t& v : base) v = rng.below(4) == 0 ? uint8_t(1 + rng.below(7)) : 0;
            clusterLeft = 1 + rng.below(8);
            if (clusterMax > 8 && rng.below(1000) == 0) clusterLeft = 9 + rng.below(clusterMax - 8);
        }
        --clusterLeft;
        std::memcpy(e.levels, base, sizeof base);
        if (photo)
            nudgeSet(e.levels, rng, rng.below(8));
        else
            nudge(e.levels, rng, rng.below(8));
        char name[64];
        std::snprintf(name, sizeof name, "photos/%04u/img%08zu.jpg", unsigned(i % 9973), i);
        e.path = name;
    }
    contents.roots = {"photos"};

    if (!queriesPath.empty()) {
        std::string lines;
        for (size_t q = 0; q < queryCount && n > 0; ++q) {
            uint8_t levels[collection::kLevelBytes];
            std::memcpy(levels, contents.entries[rng.next() % n].levels, sizeof levels);
            nudge(levels, rng, 3);
            for (const uint8_t v : levels) lines += char('0' + v);
            lines += '\n';
        }
        if (!writeAll(queriesPath, lines.data(), lines.size())) {
            std::fprintf(stderr, "make_search_index: cannot write %s\n", queriesPath.c_str());
            return 1;
        }
    }
    if (!descriptorsPath.empty()) {
        std::string lines;
        for (const collection::IndexEntry& e : contents.entries) {
            for (const uint8_t v : e.levels) lines += char('0' + v);
            lines += " -> " + e.path + "\n";
        }
        lines += "\n\n\ntime=0\n";
        if (!writeAll(descriptorsPath, lines.data(), lines.size())) {
            std::fprintf(stderr, "make_search_index: cannot write %s\n", descriptorsPath.c_str());
            return 1;
        }
        // The entries in path order, as the index will hold them, for --levels.
        std::sort(contents.entries.begin(), contents.entries.end(),
                  [](const collection::IndexEntry& a, const collection::IndexEntry& b) { return a.path < b.path; });
    }
    std::string error;
    if (descriptorsPath.empty() && !collection::writeIndex(indexPath, contents, error)) {
        std::fprintf(stderr, "make_search_index: %s: %s\n", indexPath.c_str(), error.c_str());
        return 1;
    }
    if (!levelsPath.empty()) {
        // In index order (the writer sorted the entries by path), like the levels section.
        std::string levels;
        levels.reserve(n * collection::kLevelBytes);
        for (const collection::IndexEntry& e : contents.entries)
            levels.append(reinterpret_cast<const char*>(e.levels), collection::kLevelBytes);
        if (!writeAll(levelsPath, levels.data(), levels.size())) {
            std::fprintf(stderr, "make_search_index: cannot write %s\n", levelsPath.c_str());
            return 1;
        }
    }
    return 0;
}
