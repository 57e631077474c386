#include "search/score.h"

#include <cstdio>

namespace search {

std::string formatScore(Score s)
{
    // round(num / den * 10^6) half up = floor((2 num 10^6 + den) / (2 den)).
    const uint64_t millionths = (2 * uint64_t(s.num) * 1000000 + s.den) / (2 * uint64_t(s.den));
    char text[32];
    std::snprintf(text, sizeof text, "%llu.%06llu", (unsigned long long)(millionths / 1000000),
                  (unsigned long long)(millionths % 1000000));
    return text;
}

bool Threshold::parse(std::string_view text)
{
    const size_t point = text.find('.');
    std::string_view whole = text.substr(0, point), fraction;
    if (point != std::string_view::npos) fraction = text.substr(point + 1);
    if (whole.empty() && fraction.empty()) return false;
    for (const std::string_view part : {whole, fraction})
        for (const char c : part)
            if (c < '0' || c > '9') return false;
    while (!fraction.empty() && fraction.back() == '0') fraction.remove_suffix(1);
    while (!whole.empty() && whole.front() == '0') whole.remove_prefix(1);
    if ((!whole.empty() && whole != "1") || fraction.size() > kMaxThresholdDigits) return false;
    const bool one = whole == "1";
    if (one && !fraction.empty()) return false;   // above 1
    if (!one && fraction.empty()) return false;   // zero

    // ceil(T den) for every denominator: T = F / 10^n with F the digits of the fraction, so
    // T den = (F den) / 10^n, multiplied out digit by digit from the last one. Whatever the
    // last n digits of the product hold, a non-zero one rounds the quotient up.
    least_.assign(kMaxDenominator + 1, 0);
    for (uint32_t den = 1; den <= kMaxDenominator; ++den) {
        if (one) {
            least_[den] = den;
            continue;
        }
        uint64_t carry = 0;
        bool remainder = false;
        for (size_t i = fraction.size(); i-- > 0;) {
            const uint64_t v = uint64_t(fraction[i] - '0') * den + carry;
            remainder = remainder || v % 10 != 0;
            carry = v / 10;
        }
        least_[den] = uint32_t(carry) + (remainder ? 1 : 0);
    }
    // Denominator 0 never occurs (both-zero vectors score 1/1).
    least_[0] = 0;

    if (one) {
        cutNum_ = cutDen_ = 1;
    } else {
        cutNum_ = 0;
        cutDen_ = 1;
        for (size_t i = 0; i < fraction.size() && i < 6; ++i) {
            cutNum_ = cutNum_ * 10 + uint64_t(fraction[i] - '0');
            cutDen_ *= 10;
        }
    }
    return true;
}

}  // namespace search
