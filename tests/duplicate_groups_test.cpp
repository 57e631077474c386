// duplicates as a person about to delete files uses it: classes, keepers, reference folders,
// the layout check and the formats for scripts, on indexes and pictures made here.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include "collection/index_file.h"
#include "image/bitmap_image.h"
#include "search/pair_class.h"
#include "support/bmp_writer.h"
#include "support/picture_writer.h"
#include "support/program_run.h"
#include "support/search_run.h"

using namespace collection;

namespace {

// One entry of a made index: levels from a seed, the file facts given.
struct Made {
    std::string path;
    unsigned levelSeed = 1;
    EntryInfo info{1000, 1700000000000000000, 800, 600};
    std::uint64_t inode = 0;    // 0: no file identity
    int hashSeed = -1;          // -1: no hash
    int layoutSeed = -1;        // -1: no layout
};

void levelsOf(unsigned seed, std::uint8_t* levels)
{
    for (int i = 0; i < kLevelBytes; ++i) levels[i] = std::uint8_t((i * 5 + seed * 3) % 8 * (i % 3 == 0));
}

std::string makeIndex(const TempDir& dir, const std::vector<Made>& made, const std::vector<std::string>& roots,
                      const std::string& name = "i.idx")
{
    IndexContents c;
    c.roots = roots;
    for (const Made& m : made) {
        IndexEntry e;
        e.path = m.path;
        levelsOf(m.levelSeed, e.levels);
        e.info = m.info;
        if (m.inode) e.extra.has |= EntryExtra::kFileId, e.extra.device = 7, e.extra.inode = m.inode;
        if (m.hashSeed >= 0) {
            e.extra.has |= EntryExtra::kHash;
            for (int k = 0; k < kHashBytes; ++k) e.extra.hash[k] = std::uint8_t(m.hashSeed * 16 + k);
        }
        if (m.layoutSeed >= 0) {
            e.extra.has |= EntryExtra::kLayout;
            // Seeds 0..9 are near one another (each value moves by the seed); 100 and above
            // are far (the cells' colours in another order).
            for (int k = 0; k < kLayoutBytes; ++k)
                e.extra.layout[k] = std::uint8_t(m.layoutSeed >= 100 ? (k * 37 + m.layoutSeed * 11) % 256 : k / 2 + m.layoutSeed);
        }
        c.entries.push_back(std::move(e));
    }
    std::string error;
    EXPECT_TRUE(writeIndex(dir.file(name), c, error)) << error;
    return name;
}

// Runs the program and returns its standard output, expecting exit status 0.
std::string output(const TempDir& dir, const std::string& args)
{
    const SearchRun r = runSearch(dir, args);
    EXPECT_EQ(r.status, 0) << args << ": " << r.err;
    return r.out;
}

std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Groups as "# GROUP N (M files)" lines, each followed by its members' first paths (keeper
// first) on the same line.
std::string maskedGroups(const std::string& text)
{
    std::string out;
    for (const std::string& line : linesOf(text)) {
        if (line.rfind("# GROUP", 0) == 0) {
            if (!out.empty()) out += '\n';
            out += line;
            continue;
        }
        std::size_t at = 0;
        for (int f = 0; f < 7; ++f) at = line.find('\t', at) + 1;
        out += '\t' + line.substr(at, line.find('\t', at) - at);
    }
    return out.empty() ? out : out + '\n';
}

// The library of a made collection: one file under two names (a hard link), its byte copy,
// a picture of the same levels, size and layout (a twin in another format), a near copy of
// another size, and a look-alike whose colours lie elsewhere.
std::vector<Made> library()
{
    const EntryInfo photo{5000, 1700000000000000000, 800, 600};
    return {
        {"lib/a.jpg", 1, photo, 11, 1, 1},
        {"lib/a-link.jpg", 1, photo, 11, 1, 1},
        {"lib/copy.jpg", 1, {5000, 1700000100000000000, 800, 600}, 12, 1, 1},
        {"new/twin.png", 1, {3000, 1700000200000000000, 800, 600}, 13, 2, 1},
        {"new/small.jpg", 1, {900, 1700000300000000000, 400, 300}, 14, 3, 4},
        {"new/elsewhere.jpg", 1, {4000, 1700000400000000000, 800, 600}, 15, 4, 100},
    };
}

}  // namespace

TEST(DuplicateGroups, EveryPairHasItsClassAndTheFilterKeepsThoseAsked)
{
    const TempDir dir;
    makeIndex(dir, library(), {"lib", "new"});
    const std::vector<std::string> pairs = linesOf(output(dir, "duplicates i.idx --min 0.9"));
    // All score 1 (one set of identical levels); paths in byte order within each pair.
    const std::map<std::string, std::string> expected = {
        {"lib/a-link.jpg\tlib/a.jpg", "same-file"},
        {"lib/a-link.jpg\tlib/copy.jpg", "same-bytes"},
        {"lib/a.jpg\tlib/copy.jpg", "same-bytes"},
        {"lib/a-link.jpg\tnew/twin.png", "same-picture"},
        {"lib/a.jpg\tnew/twin.png", "same-picture"},
        {"lib/copy.jpg\tnew/twin.png", "same-picture"},
        {"lib/a-link.jpg\tnew/small.jpg", "similar"},
        {"lib/a.jpg\tnew/small.jpg", "similar"},
        {"lib/copy.jpg\tnew/small.jpg", "similar"},
        {"new/small.jpg\tnew/twin.png", "similar"},
        {"lib/a-link.jpg\tnew/elsewhere.jpg", "similar"},
        {"lib/a.jpg\tnew/elsewhere.jpg", "similar"},
        {"lib/copy.jpg\tnew/elsewhere.jpg", "similar"},
        {"new/elsewhere.jpg\tnew/twin.png", "similar"},
        {"new/elsewhere.jpg\tnew/small.jpg", "similar"},
    };
    ASSERT_EQ(pairs.size(), expected.size());
    for (const std::string& line : pairs) {
        SCOPED_TRACE(line);
        ASSERT_EQ(line.compare(0, 9, "1.000000\t"), 0);
        const std::size_t third = line.find('\t', line.find('\t', 9) + 1);
        const std::string key = line.substr(9, third - 9);
        ASSERT_EQ(expected.count(key), 1u);
        EXPECT_EQ(line.substr(third), "\t" + expected.at(key) + "\tnone");
    }
    EXPECT_EQ(output(dir, "duplicates i.idx --class same-file"), "1.000000\tlib/a-link.jpg\tlib/a.jpg\tsame-file\tnone\n");
    EXPECT_EQ(linesOf(output(dir, "duplicates i.idx --class same-bytes,same-picture")).size(), 5u);
    // The layout check: the look-alike whose colours lie elsewhere goes, the near copy stays.
    const std::string confirmed = output(dir, "duplicates i.idx --confirm");
    EXPECT_EQ(confirmed.find("elsewhere"), std::string::npos) << confirmed;
    EXPECT_EQ(linesOf(confirmed).size(), 10u);
    // The near copy's layout is 3 away on every value: a limit of 3 keeps it, below drops it.
    EXPECT_NE(output(dir, "duplicates i.idx --layout-limit 3").find("new/small.jpg"), std::string::npos);
    EXPECT_EQ(output(dir, "duplicates i.idx --layout-limit 2.99").find("new/small.jpg"), std::string::npos);
    for (const char* bad : {"--class same-files", "--layout-limit 256", "--layout-limit 1.234", "--layout-limit x",
                            "--format xml", "--keep"})
        EXPECT_EQ(runSearch(dir, std::string("duplicates i.idx ") + bad).status, 2) << bad;
}

TEST(DuplicateGroups, OneFileIsOneMemberAndNeverRemovableBesideItself)
{
    const TempDir dir;
    makeIndex(dir, library(), {"lib", "new"});
    // Groups check layouts by default: the look-alike is not in the group.
    const std::string date = "2023-11-14 22:13:20";
    EXPECT_EQ(output(dir, "duplicates i.idx --groups"),
              "# GROUP 1 (4 files)\n"
              "keep\t-\t-\t-\t800x600\t5000\t" + date + "\tlib/a-link.jpg\tlib/a.jpg\n"
              "remove\t1.000000\tsame-bytes\tnone\t800x600\t5000\t2023-11-14 22:15:00\tlib/copy.jpg\n"
              "remove\t1.000000\tsimilar\tnone\t400x300\t900\t2023-11-14 22:18:20\tnew/small.jpg\n"
              "remove\t1.000000\tsame-picture\tnone\t800x600\t3000\t2023-11-14 22:16:40\tnew/twin.png\n");
    EXPECT_NE(output(dir, "duplicates i.idx --groups --no-confirm").find("new/elsewhere.jpg"), std::string::npos);
    // The two names of one file alone are no group: there is nothing to remove.
    EXPECT_EQ(output(dir, "duplicates i.idx --groups --class same-file"), "");
}

TEST(DuplicateGroups, HardLinksAndAFolderReachedTwiceAreOneFileOnDisk)
{
    const TempDir work;
    std::filesystem::create_directories(work.file("lib"));
    const auto picture = [](unsigned x, unsigned y) {
        return Bgr{std::uint8_t(x * 3), std::uint8_t(y * 2), std::uint8_t((x / 20 + y / 20) % 2 * 200)};
    };
    const std::vector<unsigned char> bmp = makeBmp(160, 160, picture);
    writeFile(work.file("lib/a.bmp"), bmp);
    ASSERT_EQ(link(work.file("lib/a.bmp").c_str(), work.file("lib/hard.bmp").c_str()), 0);
    writeFile(work.file("lib/copy.bmp"), bmp);
    writeFile(work.file("lib/twin.png"), makePng(160, 160, picture));
    ASSERT_EQ(symlink("lib", work.file("alias").c_str()), 0);
    ASSERT_EQ(runSearch(work, "index i.idx lib alias").status, 0);
    const std::vector<std::string> groups = linesOf(output(work, "duplicates i.idx --groups"));
    ASSERT_EQ(groups.size(), 4u) << output(work, "duplicates i.idx --groups");
    EXPECT_EQ(groups[0], "# GROUP 1 (3 files)");
    // The four names of a.bmp are one member, the keeper; the copy and the PNG are the others.
    const auto field = [](const std::string& line, int n) {
        std::size_t at = 0;
        for (int k = 0; k < n; ++k) at = line.find('\t', at) + 1;
        return line.substr(at, line.find('\t', at) - at);
    };
    EXPECT_EQ(field(groups[1], 0), "keep");
    // Paths are absolute: the link's spelling is kept, not resolved.
    const auto at = [&](const char* path) { return "\t" + work.file(path); };
    EXPECT_EQ(groups[1].substr(groups[1].find(at("alias/"))),
              at("alias/a.bmp") + at("alias/hard.bmp") + at("lib/a.bmp") + at("lib/hard.bmp"));
    EXPECT_EQ(groups[2].substr(0, 30), "remove\t1.000000\tsame-bytes\tnon");
    const auto lastTwo = [](const std::string& line) { return line.substr(line.rfind('\t', line.rfind('\t') - 1)); };
    EXPECT_EQ(lastTwo(groups[2]), at("alias/copy.bmp") + at("lib/copy.bmp"));
    EXPECT_EQ(field(groups[3], 2), "same-picture");
    EXPECT_EQ(lastTwo(groups[3]), at("alias/twin.png") + at("lib/twin.png"));
    // As pairs: the six of a.bmp's four names, and the two names of the copy and of the PNG.
    EXPECT_EQ(linesOf(output(work, "duplicates i.idx --class same-file")).size(), 6u + 1u + 1u);
}

TEST(DuplicateGroups, KeepersByRuleAndReferenceFoldersNeverRemovable)
{
    const TempDir dir;
    // One picture in four files, each best by one rule.
    makeIndex(dir,
              {{"old/most-pixels-and-longest-name.jpg", 2, {100, 1600000000000000000, 4000, 3000}, 21, 1, 1},
               {"new/largest.png", 2, {9000, 1700000000000000000, 800, 600}, 22, 2, 1},
               {"new/newest.jpg", 2, {500, 1800000000000000000, 800, 600}, 23, 3, 1},
               {"ref/b.jpg", 2, {100, 1500000000000000000, 800, 600}, 24, 4, 1}},
              {"old", "new", "ref"});
    const struct {
        const char* rules;
        const char* keeper;
    } kRules[] = {
        {"pixels", "old/most-pixels-and-longest-name.jpg"},
        {"size", "new/largest.png"},
        {"newest", "new/newest.jpg"},
        {"oldest", "ref/b.jpg"},
        {"shortest-path", "ref/b.jpg"},
        {"path", "new/largest.png"},
        {"size,pixels", "new/largest.png"},
        {"reference", "new/largest.png"},   // no --reference: every member ties, then the path
    };
    const auto keeperOf = [&](const std::string& args) {
        const std::vector<std::string> lines = linesOf(output(dir, "duplicates i.idx --groups " + args));
        EXPECT_EQ(lines.size(), 5u) << args;
        return lines.size() > 1 ? lines[1].substr(lines[1].rfind('\t') + 1) : "";
    };
    for (const auto& k : kRules) EXPECT_EQ(keeperOf(std::string("--keep ") + k.rules), k.keeper) << k.rules;
    EXPECT_EQ(keeperOf(""), "old/most-pixels-and-longest-name.jpg");   // reference,pixels,size,path

    // Under --reference, the reference member is the keeper by default and never removable
    // under any rule.
    EXPECT_EQ(keeperOf("--reference ref"), "ref/b.jpg");
    for (const char* rules : {"pixels", "size", "newest"}) {
        const std::vector<std::string> lines = linesOf(output(dir, std::string("duplicates i.idx --groups --reference ./ref/ --keep ") + rules));
        ASSERT_EQ(lines.size(), 5u);
        for (const std::string& line : lines)
            if (line.find("ref/b.jpg") != std::string::npos) EXPECT_EQ(line.substr(0, 5), "keep\t") << rules;
    }
    // A group all under reference roots is not reported; as pairs, nor is a pair of two.
    EXPECT_EQ(output(dir, "duplicates i.idx --groups --reference ref --reference new --reference old"), "");
    EXPECT_EQ(linesOf(output(dir, "duplicates i.idx --reference new")).size(), 5u);   // 6 pairs less new-new

    // --across: only what spans two walked roots.
    EXPECT_EQ(linesOf(output(dir, "duplicates i.idx --across")).size(), 5u);
    makeIndex(dir, {{"old/a", 3, {}, 0, -1, -1}, {"old/b", 3, {}, 0, -1, -1}, {"new/c", 4, {}, 0, -1, -1}},
              {"old", "new"}, "across.idx");
    EXPECT_EQ(output(dir, "duplicates across.idx --across --groups"), "");
    EXPECT_EQ(linesOf(output(dir, "duplicates across.idx --groups")).size(), 3u);
    EXPECT_EQ(runSearch(dir, "duplicates i.idx --keep biggest").status, 2);
}

// Each format parsed back by Python's own json and csv modules and turned into the text
// output's lines, which must be the program's text output.
TEST(DuplicateGroups, EveryFormatReadsBackAsTheText)
{
    const TempDir dir;
    std::vector<Made> made = library();
    made.push_back({"new/odd \xff\xfe name, \"quoted\"\ttab.jpg", 1, {900, 1700000300000000000, 400, 300}, 16, 5, 4});
    made.push_back({"new/imported", 1, {0, 0, 0, 0}, 0, -1, -1});
    makeIndex(dir, made, {"lib", "new"});
    std::ofstream(dir.file("check.py")) << R"PY(
import csv, io, json, os, sys

kind, fmt, cwd = sys.argv[1], sys.argv[2], sys.argv[3]
data = sys.stdin.buffer.read()

def rel(path):
    b = os.fsencode(path)
    prefix = os.fsencode(cwd) + b"/"
    assert b.startswith(prefix), (b, prefix)
    return b[len(prefix):]

def esc(b):
    return b.replace(b"\\", b"\\\\").replace(b"\t", b"\\t").replace(b"\r", b"\\r").replace(b"\n", b"\\n")

def date(ns):
    if ns is None or ns == 0:
        return b"-"
    import time
    return time.strftime("%Y-%m-%d %H:%M:%S", time.gmtime(ns // 10**9)).encode()

def size(m):
    if m["width"] is None:
        return b"-\t-\t-"
    return b"%dx%d\t%d\t" % (m["width"], m["height"], m["size"]) + date(m["mtime"])

def num(x):
    return b"%.6f" % x

out = []
if fmt == "jsonl":
    records = [json.loads(line) for line in data.decode("utf-8").splitlines()]
else:
    text = data.decode("utf-8", "surrogateescape")
    if fmt == "csv":
        rows = list(csv.DictReader(io.StringIO(text, newline="")))
    else:
        lines = text.split("\n")
        assert lines[-1] == ""
        header = lines[0].split("\t")
        rows = [dict(zip(header, l.split("\t"))) for l in lines[1:-1]]
    def unesc(s):
        if fmt == "csv":
            return s
        return s.encode("utf-8", "surrogateescape").replace(b"\\t", b"\t").replace(b"\\n", b"\n").replace(b"\\r", b"\r").replace(b"\\\\", b"\\").decode("utf-8", "surrogateescape")
    def member(row, prefix):
        m = {}
        for k in ("width", "height", "size", "mtime", "device", "inode"):
            v = row[prefix + k]
            m[k] = int(v) if v != "" else None
        m["path"] = unesc(row[prefix + "path"])
        m["paths"] = [m["path"]]
        m["hash"] = row[prefix + "hash"] or None
        return m
    records = []
    if kind == "pairs":
        for row in rows:
            records.append({"score": float(row["score"]), "fraction": row["fraction"], "class": row["class"],
                            "exchange": row["exchange"], "a": member(row, "a."), "b": member(row, "b.")})
    elif kind == "groups":
        for row in rows:
            g, k = int(row["group"]), int(row["member"])
            if not records or records[-1]["group"] != g:
                records.append({"group": g, "members": []})
            ms = records[-1]["members"]
            m = member(row, "")
            m.update(score=float(row["score"]), keep=row["keep"] == "true",
                     **{"class": row["class"] or None, "exchange": row["exchange"] or None})
            if len(ms) == k:
                ms[-1]["paths"].append(m["path"])
            else:
                ms.append(m)
    else:
        for row in rows:
            r = member(row, "")
            r.update(query=unesc(row["query"]), rank=int(row["rank"]), score=float(row["score"]),
                     fraction=row["fraction"], exchange=row["exchange"])
            records.append(r)

for r in records:
    if kind == "pairs":
        assert r["a"]["paths"] == [r["a"]["path"]]
        p, q = r["fraction"].split("/")
        assert abs(int(p) / int(q) - r["score"]) < 5e-7
        out.append(num(r["score"]) + b"\t" + esc(rel(r["a"]["path"])) + b"\t" + esc(rel(r["b"]["path"])) + b"\t" +
                   r["class"].encode() + b"\t" + r["exchange"].encode())
        for m in (r["a"], r["b"]):
            assert m["hash"] is None or len(m["hash"]) == 32
    elif kind == "groups":
        out.append(b"# GROUP %d (%d files)" % (r["group"], len(r["members"])))
        for i, m in enumerate(r["members"]):
            assert m["paths"][0] == m["path"]
            head = b"keep" if m["keep"] else b"remove"
            if i == 0:
                head += b"\t-\t-\t-"
            else:
                head += b"\t" + num(m["score"]) + b"\t" + m["class"].encode() + b"\t" + m["exchange"].encode()
            out.append(head + b"\t" + size(m) + b"".join(b"\t" + esc(rel(p)) for p in m["paths"]))
    else:
        if r["rank"] == 1:
            out.append(b"# " + esc(os.fsencode(r["query"])))
        out.append(num(r["score"]) + b"\t" + esc(rel(r["path"])))
sys.stdout.buffer.write(b"".join(l + b"\n" for l in out))
)PY";
    const std::string cwd = std::filesystem::canonical(dir.path).string();
    const struct {
        const char* kind;
        const char* args;
    } kRuns[] = {
        {"pairs", "duplicates i.idx --no-confirm"},
        {"groups", "duplicates i.idx --groups --no-confirm"},
        {"query", "query i.idx @lib/copy.jpg @new/imported -k 3"},
    };
    for (const auto& run : kRuns)
        for (const char* format : {"jsonl", "csv", "tsv"}) {
            SCOPED_TRACE(std::string(run.args) + " --format " + format);
            const SearchRun text = runSearch(dir, run.args);
            ASSERT_EQ(text.status, 0) << text.err;
            const SearchRun formatted = runSearch(dir, std::string(run.args) + " --format " + format);
            ASSERT_EQ(formatted.status, 0) << formatted.err;
            std::ofstream(dir.file("formatted.txt"), std::ios::binary) << formatted.out;
            ProgramLaunch python;
            python.program = "/usr/bin/python3";
            python.args = {"check.py", run.kind, format, cwd};
            python.dir = cwd;
            python.input = "formatted.txt";
            const Finished back = runProgram(python);
            ASSERT_EQ(back.status, 0) << back.err << formatted.out;
            EXPECT_EQ(back.out, text.out) << formatted.out;
        }
    // The bytes that are not UTF-8 come back as \udcXX; CSV keeps them raw.
    const std::string json = output(dir, "duplicates i.idx --no-confirm --format jsonl --class same-picture");
    EXPECT_NE(json.find("odd \\udcff\\udcfe name, \\\"quoted\\\"\\ttab.jpg"), std::string::npos) << json;
    EXPECT_NE(output(dir, "duplicates i.idx --no-confirm --format jsonl").find("\"hash\": null"), std::string::npos);
    const std::string csv = output(dir, "duplicates i.idx --no-confirm --format csv");
    EXPECT_NE(csv.find("odd \xff\xfe name, \"\"quoted\"\"\ttab.jpg\""), std::string::npos);
}

TEST(DuplicateGroups, QueryStopsAtItsThreshold)
{
    const TempDir dir;
    makeIndex(dir, {{"a", 1}, {"b", 1}, {"c", 2}, {"d", 3}}, {});
    const std::vector<std::string> all = linesOf(output(dir, "query i.idx @a -k 10"));
    ASSERT_EQ(all.size(), 5u);
    // --min alone: every entry that reaches it; with -k, whichever ends first.
    const double third = std::stod(all[3]), fourth = std::stod(all[4]);
    ASSERT_GT(third - fourth, 1e-5);
    const std::string between = std::to_string((third + fourth) / 2);
    EXPECT_EQ(linesOf(output(dir, "query i.idx @a --min " + between)).size(), 4u) << between;
    EXPECT_EQ(linesOf(output(dir, "query i.idx @a --min 0.000001")).size(), 5u);
    EXPECT_EQ(linesOf(output(dir, "query i.idx @a --min 1")).size(), 3u);
    EXPECT_EQ(linesOf(output(dir, "query i.idx @a --min 1 -k 1")).size(), 2u);
    EXPECT_EQ(runSearch(dir, "query i.idx @a --min 0").status, 2);
}

TEST(PairClass, LayoutDistanceOverTheTransformsOfAnExchange)
{
    using namespace search;
    // A layout whose every cell tells where it is, and the same turned and mirrored.
    std::uint8_t a[kLayoutSize], turned[kLayoutSize], flipped[kLayoutSize];
    for (int y = 0; y < 8; ++y)
        for (int x = 0; x < 8; ++x)
            for (int c = 0; c < 4; ++c) {
                a[4 * (8 * y + x) + c] = std::uint8_t(8 * y + x + 64 * c);
                // Turned clockwise: a's cell (y, x) lands at (x, 7 - y).
                turned[4 * (8 * x + (7 - y)) + c] = std::uint8_t(8 * y + x + 64 * c);
                flipped[4 * (8 * y + (7 - x)) + c] = std::uint8_t(8 * y + x + 64 * c);
            }
    Transform t;
    EXPECT_EQ(bestLayoutDifference(a, a, Exchange::None, t), 0u);
    EXPECT_EQ(t, Transform::None);
    EXPECT_GT(bestLayoutDifference(a, turned, Exchange::None, t), 0u);
    EXPECT_EQ(bestLayoutDifference(a, turned, Exchange::Turned, t), 0u);
    EXPECT_STREQ(transformName(t), "rotate-90");
    EXPECT_EQ(bestLayoutDifference(turned, a, Exchange::Turned, t), 0u);
    EXPECT_STREQ(transformName(t), "rotate-270");
    EXPECT_EQ(bestLayoutDifference(a, flipped, Exchange::Mirrored, t), 0u);
    EXPECT_STREQ(transformName(t), "flip-h");
    // Every value one apart: the distance is their count.
    std::uint8_t b[kLayoutSize];
    for (int k = 0; k < kLayoutSize; ++k) b[k] = std::uint8_t(a[k] ^ 1);
    EXPECT_EQ(layoutDifference(a, b, Transform::None), 256u);
}

TEST(DuplicateGroups, TheLayoutCheckKeepsTurnedCopiesAndDropsLookAlikes)
{
    const TempDir work;
    std::filesystem::create_directories(work.file("p"));
    // A photograph (its kept 480 x 480), turned, mirrored, and with its quarters exchanged.
    const bitmap_image photo(std::string(CEDD_SAMPLES) + "/astronaut.bmp");
    ASSERT_NE(photo.pixel_data(), nullptr);
    const unsigned side = 480;
    const auto at = [&](unsigned x, unsigned y) {
        const unsigned char* p = photo.row_pointer(y) + 3 * x;
        return Bgr{p[0], p[1], p[2]};
    };
    writeFile(work.file("p/a.png"), makePng(side, side, at));
    writeFile(work.file("p/a-turned.png"), makePng(side, side, [&](unsigned x, unsigned y) { return at(y, side - 1 - x); }));
    writeFile(work.file("p/a-mirrored.png"), makePng(side, side, [&](unsigned x, unsigned y) { return at(side - 1 - x, y); }));
    writeFile(work.file("p/a-quarters.png"), makePng(side, side, [&](unsigned x, unsigned y) {
                  return at((x + side / 2) % side, (y + side / 2) % side);
              }));
    // Wallpapers: one colour under their transparency, each with its own shape, and a twin of
    // one of them (the same pixels, interlaced: other bytes).
    const auto wallpaper = [&](const std::string& name, unsigned shape, bool interlace) {
        PngOptions options;
        options.colour = PngOptions::RgbAlpha;
        options.interlace = interlace;
        options.alpha = [shape](unsigned x, unsigned y) {
            // None of them another turned or mirrored.
            const int dx = int(x) - 80, dy = int(y) - 80;
            const bool inside = shape == 0   ? x < 80
                                : shape == 1 ? dx * dx + dy * dy < 60 * 60
                                : shape == 2 ? (x / 40 + y / 40) % 2 == 1
                                             : x < 60 && y < 60;
            return static_cast<unsigned char>(inside ? 255 : 0);
        };
        writeFile(work.file("w/" + name), makePng(160, 160, [](unsigned, unsigned) { return Bgr{255, 255, 255}; }, options));
    };
    std::filesystem::create_directories(work.file("w"));
    for (unsigned shape = 0; shape < 4; ++shape) wallpaper("w" + std::to_string(shape) + ".png", shape, false);
    wallpaper("w0-twin.png", 0, true);
    ASSERT_EQ(runSearch(work, "index i.idx p w").status, 0);

    const std::vector<std::string> all = linesOf(output(work, "duplicates i.idx --min 0.9 --turned --no-confirm"));
    // Paths as the index holds them: absolute, the test's directory joined.
    const auto has = [&](const std::vector<std::string>& lines, const std::string& a, const std::string& b) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find("\t" + work.file(a) + "\t" + work.file(b) + "\t") != std::string::npos;
        });
    };
    // The descriptor alone takes the look-alikes for copies.
    ASSERT_TRUE(has(all, "p/a-quarters.png", "p/a.png")) << output(work, "duplicates i.idx --min 0.9 --turned --no-confirm");
    ASSERT_TRUE(has(all, "w/w0.png", "w/w1.png"));
    ASSERT_TRUE(has(all, "w/w2.png", "w/w3.png"));
    for (const std::string& line : all)
        if (line.find("w/w") != std::string::npos && line.find("twin") == std::string::npos)
            EXPECT_NE(line.find("\tsimilar\t"), std::string::npos) << line;   // not same-picture
    EXPECT_NE(output(work, "duplicates i.idx --class same-picture")
                  .find(work.file("w/w0-twin.png") + "\t" + work.file("w/w0.png") + "\tsame-picture"),
              std::string::npos);

    const std::vector<std::string> confirmed = linesOf(output(work, "duplicates i.idx --min 0.9 --turned --confirm"));
    EXPECT_TRUE(has(confirmed, "p/a-turned.png", "p/a.png"));
    EXPECT_TRUE(has(confirmed, "p/a-mirrored.png", "p/a.png"));
    EXPECT_FALSE(has(confirmed, "p/a-quarters.png", "p/a.png"));
    for (const char* other : {"w/w1.png", "w/w2.png", "w/w3.png"}) EXPECT_FALSE(has(confirmed, "w/w0.png", other));
    EXPECT_TRUE(has(confirmed, "w/w0-twin.png", "w/w0.png"));
    // Groups confirm by default: the photograph with its turned and mirrored copies, and the
    // wallpaper with its twin.
    const std::string groups = maskedGroups(output(work, "duplicates i.idx --min 0.9 --turned --groups --keep path"));
    const auto field = [&](const char* path) { return "\t" + work.file(path); };
    EXPECT_EQ(groups, "# GROUP 1 (3 files)" + field("p/a-mirrored.png") + field("p/a-turned.png") + field("p/a.png") +
                          "\n# GROUP 2 (2 files)" + field("w/w0-twin.png") + field("w/w0.png") + "\n");
}
