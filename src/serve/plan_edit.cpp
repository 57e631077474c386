/*
 * Rewrites a plan, a JSON header line followed by one JSON line per group, so that it holds just
 * the chosen groups with their flags set from the choices. Each line is parsed to check it and to
 * learn its members' paths, but the flags are then replaced in the raw text, so the rest of a kept
 * line stays byte for byte as it was. The first mismatch ends the work with a reason in why.
 */
#include "serve/plan_edit.h"

#include <map>

#include "actions/json_reader.h"
#include "console/console.h"

namespace serve {

namespace {

// Sets the value of the next `"name": true|false` at or after from: the plan's JSON comes
// from the search's record writer, whose strings escape every quote, so the pattern cannot
// start inside a string. Returns where the value ended, or npos.
size_t setFlag(std::string& line, size_t from, const char* name, bool value)
{
    // The single space after the colon is part of the pattern: a plan written with other spacing
    // would not be found here.
    const std::string key = std::string("\"") + name + "\": ";
    const size_t at = line.find(key, from);
    if (at == std::string::npos) return at;
    const size_t v = at + key.size();
    const size_t length = line.compare(v, 4, "true") == 0 ? 4 : line.compare(v, 5, "false") == 0 ? 5 : 0;
    if (length == 0) return std::string::npos;
    line.replace(v, length, value ? "true" : "false");
    // The end is counted with the new value's length, since swapping true and false shifts the
    // rest of the line by one.
    return v + (value ? 4 : 5);
}

}  // namespace

bool looksLikePlan(const std::string& text)
{
    actions::JsonValue header;
    std::string error;
    // Without a newline find gives npos and the whole text is taken as the header; editPlan asks
    // for the newline separately.
    return actions::parseJson(text.substr(0, text.find('\n')), header, error) &&
           header.type == actions::JsonValue::Type::Object && header.field("plan") != nullptr;
}

bool editPlan(const std::string& plan, const std::vector<GroupChoice>& choices, std::string& edited,
              std::size_t& groups, std::string& why)
{
    // Holds pointers into choices, which must stay unchanged during the call. emplace refuses a
    // second entry for the same number, and that is how a duplicate shows.
    std::map<std::uint64_t, const GroupChoice*> chosen;
    for (const GroupChoice& c : choices)
        if (!chosen.emplace(c.group, &c).second) {
            why = "group " + std::to_string(c.group) + " is listed twice";
            return false;
        }
    const size_t headerEnd = plan.find('\n');
    if (headerEnd == std::string::npos || !looksLikePlan(plan)) {
        why = "the plan has no header";
        return false;
    }
    edited = plan.substr(0, headerEnd + 1);
    groups = 0;
    size_t found = 0;
    for (size_t at = headerEnd + 1; at < plan.size();) {
        size_t end = plan.find('\n', at);
        // The last line may lack its newline; the edited plan gets one after every group
        // regardless.
        if (end == std::string::npos) end = plan.size();
        std::string line = plan.substr(at, end - at);
        at = end + 1;
        actions::JsonValue group;
        std::string error;
        std::uint64_t number = 0;
        const actions::JsonValue* numberField = nullptr;
        const actions::JsonValue* members = nullptr;
        // The order matters: the fields are looked up only once parsing has succeeded. This comes
        // before the lookup in chosen, so a malformed line fails the edit even if nobody chose it.
        if (!actions::parseJson(line, group, error) || !(numberField = group.field("group")) ||
            !console::parseWhole(numberField->text, number) || !(members = group.field("members"))) {
            why = "the plan has a line that is no group";
            return false;
        }
        const auto c = chosen.find(number);
        // A group without a choice is left out of the result altogether rather than copied with
        // its old flags.
        if (c == chosen.end()) continue;
        ++found;
        const GroupChoice& choice = *c->second;
        std::vector<std::string> paths;
        for (const actions::JsonValue& m : members->items) {
            const actions::JsonValue* path = m.field("path");
            // A member without a path still takes a slot, so that index k in paths, shown and
            // unmarked stays the k-th member of the line.
            paths.push_back(path ? path->text : std::string());
        }
        const auto member = [&](const std::string& path) {
            for (size_t k = 0; k < paths.size(); ++k)
                if (paths[k] == path) return int(k);
            return -1;
        };
        // Must come before the test of shown below, which uses the keeper's index unchecked: -1
        // turned into size_t would read far outside the vector.
        if (member(choice.keeper) < 0) {
            why = "the keeper of group " + std::to_string(number) + " is not one of its members";
            return false;
        }
        // A member the page did not show (the groups were found again, and one came in since)
        // is never acted on.
        std::vector<bool> shown(paths.size(), false);
        for (const std::string& path : choice.shown) {
            const int k = member(path);
            if (k < 0) {
                why = "a member shown in group " + std::to_string(number) +
                      " is not one of its members (the index or the parameters changed: reload the page)";
                return false;
            }
            shown[size_t(k)] = true;
        }
        if (!shown[size_t(member(choice.keeper))]) {
            why = "the keeper of group " + std::to_string(number) + " is not among the members shown";
            return false;
        }
        std::vector<bool> unmarked(paths.size(), false);
        for (const std::string& path : choice.unmarked) {
            const int k = member(path);
            if (k < 0) {
                why = "a member unmarked in group " + std::to_string(number) + " is not one of its members";
                return false;
            }
            unmarked[size_t(k)] = true;
        }
        // Each member's fields end with "keep" and then "act", in member order.
        size_t from = 0;
        // With members a, b, c, d, keeper a, shown a, b, c and unmarked c: a gets keep, b gets
        // act, and c and d get neither. The position handed on in from makes each search start
        // behind the previous flag, so the k-th pair found belongs to the k-th member.
        for (size_t k = 0; k < paths.size(); ++k) {
            const bool keep = paths[k] == choice.keeper;
            from = setFlag(line, from, "keep", keep);
            if (from != std::string::npos) from = setFlag(line, from, "act", !keep && !unmarked[k] && shown[k]);
            // Catches a failure of either flag, as a missing "keep" skips the search for "act" and
            // leaves npos in place.
            if (from == std::string::npos) {
                why = "the plan has a member without keep and act";
                return false;
            }
        }
        edited += line;
        edited += '\n';
        ++groups;
    }
    // A chosen number that no line carried leaves found short. With no choices at all both are 0,
    // and the result is the header alone.
    if (found != chosen.size()) {
        why = "a group listed is not in the plan (the index or the parameters changed: reload the page)";
        return false;
    }
    return true;
}

}  // namespace serve
