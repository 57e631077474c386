#pragma once
// The Tanimoto coefficient of two descriptors, kept as the exact fraction it is.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace search {

constexpr int kLevels = 144;
constexpr int kMaxLevel = 7;
// The largest x·x of a descriptor: 144 levels of 7.
constexpr uint32_t kMaxNorm = kLevels * kMaxLevel * kMaxLevel;
// The largest denominator of a score: x·x + y·y - x·y <= 2 kMaxNorm.
constexpr uint32_t kMaxDenominator = 2 * kMaxNorm;

// T = num / den with 0 <= num <= den; both zero vectors give 1/1.
struct Score {
    uint32_t num = 0, den = 1;
};

// T(x, y) from x·y and the two squared norms. The denominator is positive unless both
// vectors are zero: x·y <= (x·x + y·y) / 2.
inline Score tanimoto(uint32_t dot, uint32_t normX, uint32_t normY)
{
    const uint32_t den = normX + normY - dot;
    return den == 0 ? Score{1, 1} : Score{dot, den};
}

// Exact comparison by cross-multiplication.
inline int compare(Score a, Score b)
{
    const uint64_t l = uint64_t(a.num) * b.den, r = uint64_t(b.num) * a.den;
    return l < r ? -1 : l > r ? 1 : 0;
}

// The score with six decimals, the exact fraction rounded half up: "0.333333", "1.000000".
std::string formatScore(Score s);

// An exact decimal threshold 0 < T <= 1 ("0.95", ".9", "1", "1.000", any number of decimals
// up to kMaxThresholdDigits).
class Threshold {
public:
    static constexpr size_t kMaxThresholdDigits = 1000;
    // False when text is not such a decimal.
    bool parse(std::string_view text);

    // s >= T, exactly. A score's denominator is at most kMaxDenominator, so T is kept as the
    // least numerator that reaches it for every denominator: ceil(T den).
    bool reachedBy(Score s) const { return s.num >= least_[s.den]; }

    // A fraction p / q <= T with q = 10^6 at most (T cut to six decimals): good enough to bound
    // which norms can pair, and small enough for exact products in 128 bits.
    uint64_t cutNum() const { return cutNum_; }
    uint64_t cutDen() const { return cutDen_; }

private:
    std::vector<uint32_t> least_;
    uint64_t cutNum_ = 0, cutDen_ = 1;
};

}  // namespace search
