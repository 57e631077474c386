#pragma once
// The plan that resolve acts on: what duplicates --groups --plan writes, perhaps edited by a
// person. Line 1 is the header {"plan": 1, "index": ..., "reference": [...], "min": ...,
// "class": [...], "turned": ..., "confirm": ..., "keep": [...]}; each further line one group
// as duplicates --format jsonl writes it, each member with "keep" (the group's first keep is
// its keeper) and "act" (resolve acts on it).

#include <cstdint>
#include <string>
#include <vector>

namespace actions {

constexpr int kPlanVersion = 1;

struct PlanMember {
    std::string path;              // the one acted on
    std::vector<std::string> otherNames;   // the file's other paths in the index (hard links)
    bool known = false;            // size and mtime recorded (not an imported entry)
    std::uint64_t size = 0;
    std::int64_t mtimeNs = 0;
    bool hasFileId = false;
    std::uint64_t device = 0, inode = 0;
    bool hasHash = false;
    std::uint8_t hash[16] = {};
    std::string cls;               // "" for the keeper
    bool keep = false, act = false;
};

struct PlanGroup {
    std::string number;
    std::vector<PlanMember> members;
    // The member kept (the first with "keep"), or -1.
    int keeper() const;
};

struct Plan {
    std::string index;
    std::vector<std::string> references;   // absolute
    std::vector<std::string> roots;        // the walked roots of the members (absolute), each once
    std::vector<PlanGroup> groups;
};

// Reads and checks a plan: false with the reason (the line) for a file that is no plan, of
// another version, or that names one file (device and inode) twice.
bool readPlan(const std::string& path, Plan& plan, std::string& error);

// What a new plan may replace at path: nothing, an empty file, or a plan (a regular file whose
// first line is a JSON object with "plan"). "" when it may, else why not: a picture, an index or
// a link named in the plan's place is never replaced.
std::string planReplaceable(const std::string& path);

// Reads a whole small file (a plan, a log) as text: 0 or the errno value (-1: not a regular file).
int readTextFile(const std::string& path, std::string& text);

}  // namespace actions
