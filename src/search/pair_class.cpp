/*
 * Sorts pairs of entries into classes and measures how far two picture layouts differ. classify()
 * tries the classes in order and falls back to Similar when facts are lacking or differ.
 * bestLayoutDifference() runs layoutDifference() under the two transforms an exchange allows and
 * keeps the smaller sum, which is on the scale of the limit parseLayoutLimit() makes from text.
 * parseClassList() reads class names by comparing with className(), so the printed and accepted
 * names cannot drift apart.
 */
#include "search/pair_class.h"

#include <cstring>

namespace search {

const char* className(PairClass c)
{
    switch (c) {
    case PairClass::SameFile: return "same-file";
    case PairClass::SameBytes: return "same-bytes";
    case PairClass::SamePicture: return "same-picture";
    case PairClass::Similar: return "similar";
    }
    // Reached only by a value outside the four classes.
    return "similar";
}

bool parseClassList(std::string_view text, unsigned& mask, std::string& bad)
{
    mask = 0;
    for (;;) {
        const size_t comma = text.find(',');
        const std::string_view word = text.substr(0, comma);
        bool known = false;
        for (int c = 0; c < kPairClasses; ++c)
            if (word == className(PairClass(c))) mask |= classBit(PairClass(c)), known = true;
        // An empty word matches no name, so an empty list or a trailing comma is refused; a class
        // named twice just sets its bit again.
        if (!known) return bad = std::string(word), false;
        if (comma == std::string_view::npos) return true;
        text.remove_prefix(comma + 1);
    }
}

PairClass classify(const EntrySet& set, uint32_t a, uint32_t b)
{
    const EntryFacts x = set.facts(a), y = set.facts(b);
    // A fact counts only when both entries have it: a missing one must not pass for an equal one.
    if ((x.has & y.has & kHasFileId) && x.device == y.device && x.inode == y.inode && x.fileSize == y.fileSize &&
        x.mtimeNs == y.mtimeNs)
        return PairClass::SameFile;
    if ((x.has & y.has & kHasHash) && x.fileSize == y.fileSize && std::memcmp(x.hash, y.hash, kHashSize) == 0)
        return PairClass::SameBytes;
    if ((x.has & y.has & kHasLayout) && x.width == y.width && x.height == y.height &&
        std::memcmp(set.entry(a), set.entry(b), kLevels) == 0 && std::memcmp(x.layout, y.layout, kLayoutSize) == 0)
        return PairClass::SamePicture;
    return PairClass::Similar;
}

bool parseLayoutLimit(std::string_view text, uint32_t& sum)
{
    // In hundredths; the sum limit is the largest whole sum not above 256 times the mean.
    uint64_t hundredths = 0;
    int decimals = -1;
    for (const char c : text) {
        if (c == '.' && decimals < 0) {
            decimals = 0;
            continue;
        }
        // Testing hundredths before the multiplication keeps it from overflowing, however long the
        // text; a third decimal is refused rather than rounded.
        if (c < '0' || c > '9' || decimals >= 2 || hundredths > 100000) return false;
        hundredths = hundredths * 10 + uint64_t(c - '0');
        if (decimals >= 0) ++decimals;
    }
    if (text.empty() || text == ".") return false;
    // "7.5" arrives as 75 with one decimal, becomes 750 here and gives 750 * 256 / 100 = 1920;
    // "12" becomes 1200 and gives 3072.
    for (int d = decimals < 0 ? 0 : decimals; d < 2; ++d) hundredths *= 10;
    if (hundredths > 25500) return false;
    sum = uint32_t(hundredths * 256 / 100);
    return true;
}

const char* transformName(Transform t)
{
    // In the order of Transform's enumerators, whose values index it.
    static const char* const kNames[] = {"none",   "rotate-180", "rotate-90", "rotate-270",
                                         "flip-h", "flip-v",     "transpose", "transverse"};
    return kNames[int(t)];
}

uint32_t layoutDifference(const uint8_t* a, const uint8_t* b, Transform t)
{
    constexpr int n = 8;
    uint32_t sum = 0;
    for (int y = 0; y < n; ++y)
        for (int x = 0; x < n; ++x) {
            // The cell of b where a's cell (y, x) lies when b is a taken through t.
            int by = y, bx = x;
            // For example, a quarter turn clockwise takes a's top left cell (0, 0) to b's top
            // right: by = 0, bx = 7.
            switch (t) {
            case Transform::None: break;
            case Transform::HalfTurn: by = n - 1 - y, bx = n - 1 - x; break;
            case Transform::QuarterTurn: by = x, bx = n - 1 - y; break;
            case Transform::ThreeQuarterTurn: by = n - 1 - x, bx = y; break;
            case Transform::FlipH: bx = n - 1 - x; break;
            case Transform::FlipV: by = n - 1 - y; break;
            case Transform::Transpose: by = x, bx = y; break;
            case Transform::Transverse: by = n - 1 - x, bx = n - 1 - y; break;
            }
            // Cells lie row by row, four values each: cell (1, 2) starts at 4 * (8 + 2) = 40.
            const uint8_t* p = a + 4 * (n * y + x);
            const uint8_t* q = b + 4 * (n * by + bx);
            for (int c = 0; c < 4; ++c) sum += uint32_t(p[c] > q[c] ? p[c] - q[c] : q[c] - p[c]);
        }
    return sum;
}

uint32_t bestLayoutDifference(const uint8_t* a, const uint8_t* b, Exchange e, Transform& which)
{
    // The rows are indexed by the value of Exchange and must keep its order.
    static const Transform kAllowed[kExchanges][2] = {
        {Transform::None, Transform::HalfTurn},
        {Transform::QuarterTurn, Transform::ThreeQuarterTurn},
        {Transform::FlipH, Transform::FlipV},
        {Transform::Transpose, Transform::Transverse},
    };
    const Transform* allowed = kAllowed[int(e)];
    const uint32_t first = layoutDifference(a, b, allowed[0]), second = layoutDifference(a, b, allowed[1]);
    which = second < first ? allowed[1] : allowed[0];
    return second < first ? second : first;
}

}  // namespace search
