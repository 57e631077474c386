/*
 * Turns duplicate pairs and groups into output text, appended to a string the caller owns. Plain
 * text is put together here field by field, while the other formats go through a RecordWriter,
 * where each record runs from begin to end. Pairs and flat column names share one field routine,
 * and group members share another, so names and values come out in the same order. A header call
 * borrows the same writer in its headerOnly state and puts it back before returning, so it belongs
 * ahead of the records.
 */
#include "search/duplicate_output.h"

#include "search/exchange.h"
#include "search/output.h"

namespace search {

namespace {

// The fields of a pair; with headerOnly set, its column names.
void pairRecord(RecordWriter& record, const DuplicateShape& shape, const EntryPlaces* places, const Pair& p,
                const PairVerdict& verdict)
{
    record.raw("score", formatScore(p.score));
    record.text("fraction", scoreFraction(p.score));
    record.text("class", className(verdict.cls));
    record.text("exchange", exchangeName(p.exchange));
    if (shape.confirm) {
        // An unchecked pair still writes the field as null, so under confirm every row has the
        // same columns. The header relies on this too, since its default verdict is unchecked.
        if (verdict.layoutChecked) record.text("transform", transformName(verdict.transform));
        else record.null("transform");
    }
    record.open("a");
    // The header call passes no places, so the root falls back to -1, the index for no root, and
    // the placeholder pair never indexes rootOf.
    record.member(&p.a, 1, places ? places->rootOf[p.a] : -1);
    record.close();
    record.open("b");
    record.member(&p.b, 1, places ? places->rootOf[p.b] : -1);
    record.close();
}

// The fields of one member of a group, before its member fields.
void memberFields(RecordWriter& record, const GroupMember& m, bool act = false)
{
    record.raw("score", formatScore(m.score));
    // The keeper has nothing to be compared with, so class and exchange are null, yet both fields
    // are still written to keep flat rows aligned.
    if (m.keeper) {
        record.null("class");
        record.null("exchange");
    } else {
        record.text("class", className(m.cls));
        record.text("exchange", exchangeName(m.exchange));
    }
    record.raw("keep", m.keep ? "true" : "false");
    // The opposite of keep: a reference member that isn't the keeper has keep true and so act
    // false.
    if (act) record.raw("act", m.keep ? "false" : "true");
}

}  // namespace

void appendPairHeader(std::string& out, RecordWriter& record, const DuplicateShape& shape)
{
    if (shape.format != Format::Tsv && shape.format != Format::Csv) return;
    record.headerOnly = true;
    record.begin(out);
    pairRecord(record, shape, nullptr, Pair{}, PairVerdict{});
    record.end();
    // The caller's writer is used again for the records, which would otherwise still be written as
    // column names.
    record.headerOnly = false;
}

void appendGroupHeader(std::string& out, RecordWriter& record, const DuplicateShape& shape)
{
    if (shape.format != Format::Tsv && shape.format != Format::Csv) return;
    record.headerOnly = true;
    record.begin(out);
    record.raw("group", "");
    record.raw("member", "");
    const uint32_t none = 0;
    // This order (group, member, member fields, then path fields) must match the flat rows in
    // appendGroup. Neither passes act, so that field appears in JSON only.
    memberFields(record, GroupMember{});
    record.member(&none, 1, -1);
    record.end();
    record.headerOnly = false;
}

void appendPair(std::string& out, RecordWriter& record, const DuplicateShape& shape, const EntrySet& set,
                const EntryPlaces& places, const Pair& p, const PairVerdict& verdict)
{
    if (shape.format == Format::Text) {
        out += formatScore(p.score);
        out += '\t';
        appendEscaped(out, set.path(p.a));
        out += '\t';
        appendEscaped(out, set.path(p.b));
        out += '\t';
        out += className(verdict.cls);
        out += '\t';
        out += exchangeName(p.exchange);
        out += '\n';
        return;
    }
    record.begin(out);
    pairRecord(record, shape, &places, p, verdict);
    record.end();
}

void appendGroup(std::string& out, RecordWriter& record, const DuplicateShape& shape, const EntrySet& set,
                 const EntryPlaces& places, size_t number, const DuplicateGroup& group)
{
    const std::vector<GroupMember>& members = group.members;
    if (shape.format == Format::Text) {
        // Counts files, not paths: two files, one of them under three paths, give "(2 files)".
        out += "# GROUP " + std::to_string(number) + " (" + std::to_string(members.size()) + " files)\n";
        for (const GroupMember& m : members) {
            const EntryFacts f = set.facts(group.standing(m));
            out += m.keep ? "keep\t" : "remove\t";
            if (m.keeper) {
                out += "-\t-\t-\t";
            } else {
                out += formatScore(m.score) + '\t' + className(m.cls) + '\t' + exchangeName(m.exchange) + '\t';
            }
            if (f.imported()) {
                // Three dashes stand for dimensions, size and date, so paths begin at the eighth
                // column whether or not the entry was imported.
                out += "-\t-\t-";
            } else {
                out += std::to_string(f.width) + "x" + std::to_string(f.height) + '\t' + std::to_string(f.fileSize) +
                       '\t' + formatDate(f.mtimeNs);
            }
            for (uint32_t k = 0; k < m.count; ++k) {
                out += '\t';
                appendEscaped(out, set.path(group.entries(m)[k]));
            }
            out += '\n';
        }
        return;
    }
    if (shape.format == Format::Jsonl) {
        record.begin(out);
        record.raw("group", std::to_string(number));
        record.openList("members");
        for (const GroupMember& m : members) {
            record.openItem();
            // One record covers all the member's paths, so the root is that of its standing path;
            // the flat rows below look up the root of each path instead.
            record.member(group.entries(m), m.count, places.rootOf[group.standing(m)]);
            memberFields(record, m, shape.act);
            record.closeItem();
        }
        record.closeList();
        record.end();
        return;
    }
    // Flat: a row per path, the rows of one file sharing its member number.
    for (size_t k = 0; k < members.size(); ++k)
        for (uint32_t path = 0; path < members[k].count; ++path) {
            record.begin(out);
            record.raw("group", std::to_string(number));
            // Numbered from 1 in member order: files with two paths and one path give rows
            // numbered 1, 1, 2.
            record.raw("member", std::to_string(k + 1));
            memberFields(record, members[k]);
            record.member(group.entries(members[k]), members[k].count, places.rootOf[group.entries(members[k])[path]],
                          path);
            record.end();
        }
}

}  // namespace search
