#pragma once
// The plan a person made on the page: the plan `duplicates --groups --plan` writes, with the
// groups they skipped left out, the keeper they chose in each group kept, and the members they
// unmarked left alone. Nothing else of the plan changes (member order, scores, header).

#include <cstdint>
#include <string>
#include <vector>

namespace serve {

struct GroupChoice {
    std::uint64_t group = 0;            // the group's number in the plan
    std::string keeper;                 // the absolute path of the member kept
    std::vector<std::string> unmarked;  // members not to act on
    std::vector<std::string> shown;     // the members the page showed: no other is ever acted on
};

// Edits plan (its header line, then a JSON line per group) into edited. False with why when a
// choice names a group the plan does not have, or a keeper, shown or unmarked path not among
// its group's members, or a keeper not shown, or when plan is not such a text. A member of the
// plan's group that was not shown is left alone (act false), whatever else the choice says.
bool editPlan(const std::string& plan, const std::vector<GroupChoice>& choices, std::string& edited,
              std::size_t& groups, std::string& why);

// Whether text begins like a plan: a first line that is a JSON object with "plan".
bool looksLikePlan(const std::string& text);

}  // namespace serve
