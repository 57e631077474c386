#include "kernels/fuzzy_math.h"
#include "kernels/host_kernels.h"

namespace host {

namespace {
// An input value's degrees in the two sets of its kind that may be positive: only neighbouring
// sets overlap, so no value has more than two positive degrees. A set that is not positive
// stands with degree 0 (and set 0), and its rules do not fire.
struct TwoSets {
    float degree[2] = {0.0f, 0.0f};
    int set[2] = {0, 0};
};

template <int Sets, class Degree>
TwoSets positiveDegrees(float x, Degree degreeOf)
{
    TwoSets p;
    int count = 0;
    for (int k = 0; k < Sets && count < 2; ++k) {
        const float d = degreeOf(k, x);
        if (d > 0.0f) {
            p.set[count] = k;
            p.degree[count++] = d;
        }
    }
    return p;
}

// The inputs are whole numbers (hue below 360, saturation and value 0..255), so every degree
// the kernel can compute is computed once, by the same formula, into a table; values outside
// the tables are computed as they come.
template <int Sets, int Values, class Degree>
struct DegreeTable {
    TwoSets of[Values];
    Degree degreeOf;
    explicit DegreeTable(Degree d) : degreeOf(d)
    {
        for (int x = 0; x < Values; ++x) of[x] = positiveDegrees<Sets>(float(x), d);
    }
    TwoSets operator()(int x) const
    {
        return x >= 0 && x < Values ? of[x] : positiveDegrees<Sets>(float(x), degreeOf);
    }
};

template <int Sets, int Values, class Degree>
DegreeTable<Sets, Values, Degree> degreeTable(Degree d)
{
    return DegreeTable<Sets, Values, Degree>(d);
}

const auto& hueDegrees()
{
    static const auto t = degreeTable<8, 360>([](int set, float h) { return hueDegree(set, h); });
    return t;
}
const auto& saturationDegrees()
{
    static const auto t = degreeTable<2, 256>([](int set, float s) { return saturationDegree(set, s); });
    return t;
}
const auto& valueDegrees()
{
    static const auto t = degreeTable<3, 256>([](int set, float v) { return valueDegree(set, v); });
    return t;
}

struct RuleSlots {
    int of[8][2][3];
    RuleSlots()
    {
        for (int h = 0; h < 8; ++h)
            for (int s = 0; s < 2; ++s)
                for (int v = 0; v < 3; ++v) of[h][s][v] = tenBinRuleSlot(h, s, v);
    }
};

// Both degrees of an S/V input, tabled like the ten-bin ones.
struct SvDegrees {
    float of[256][2];
    SvDegrees()
    {
        for (int x = 0; x < 256; ++x)
            for (int set = 0; set < 2; ++set) of[x][set] = svDegree(set, float(x));
    }
};
}  // namespace

// The rules that may fire (two sets of each input, eight rules) in the kernel's order of value,
// saturation and hue set; a rule that fires stores its strength into its slot as in the kernel,
// one that does not stores into a slot that is thrown away, so no branch depends on the
// pixels. The two halves and the four black slots are then added in the kernel's grouping.
void fuzzy10BinColourKernel(const int* avg, float* Sout)
{
    static const RuleSlots ruleSlots;
    const auto& hues = hueDegrees();
    const auto& sats = saturationDegrees();
    const auto& vals = valueDegrees();
    for (int b = 0; b < kBlocks; ++b) {
        const TwoSets dh = hues(avg[3 * b]), ds = sats(avg[3 * b + 1]), dv = vals(avg[3 * b + 2]);
        float slots[25] = {};   // colors[0..19], blacks[0..3], then the slot of rules that do not fire
        for (int v = 0; v < 2; ++v)
            for (int s = 0; s < 2; ++s)
                for (int h = 0; h < 2; ++h) {
                    const float strength = tenBinStrength(dv.degree[v], ds.degree[s], dh.degree[h]);
                    const int slot = ruleSlots.of[dh.set[h]][ds.set[s]][dv.set[v]];
                    slots[strength > 0.0f ? slot : 24] = strength;
                }
        const float* blacks = slots + 20;
        slots[2] = blacks[0] + blacks[2];
        slots[12] = blacks[1] + blacks[3];
        for (int i = 0; i < 10; ++i) Sout[10 * b + i] = slots[i] + slots[i + 10];
    }
}

// The four S/V rules with tabled degrees; values outside the table are computed as they come.
void fuzzy24BinColourKernel1600x4(const int* HSV, float* SVfuzzy)
{
    static const SvDegrees table;
    for (int n = 0; n < kBlocks; ++n) {
        const int satValue = HSV[3 * n + 1], valValue = HSV[3 * n + 2];
        float ds[2], dv[2];
        for (int k = 0; k < 2; ++k) {
            ds[k] = unsigned(satValue) < 256u ? table.of[satValue][k] : svDegree(k, float(satValue));
            dv[k] = unsigned(valValue) < 256u ? table.of[valValue][k] : svDegree(k, float(valValue));
        }
        float temp[4];
        for (int s = 0; s < 2; ++s)
            for (int v = 0; v < 2; ++v) temp[svRuleSlot(s, v)] = svStrength(ds[s], dv[v]);
        SVfuzzy[3 * n] = temp[0];
        SVfuzzy[3 * n + 1] = temp[1];
        SVfuzzy[3 * n + 2] = temp[2] + temp[3];
    }
}

void create24BinColourVectors(const float* vector10bin, const float* vector3bin, float* vector24bin)
{
    for (int n = 0; n < kBlocks; ++n) {
        for (int y = 0; y < 3; ++y) vector24bin[24 * n + y] = vector10bin[10 * n + y];
        for (int x = 1; x < 8; ++x)
            for (int y = 0; y < 3; ++y)
                vector24bin[24 * n + 3 * x + y] = vector3bin[3 * n + y] * vector10bin[10 * n + x + 2];
    }
}

void createCEDD144bins(const float* colour, const float* texture, float* cedd)
{
    for (int b = 0; b < kBlocks; ++b)
        for (int t = 0; t < 6; ++t)
            for (int j = 0; j < 24; ++j) cedd[144 * b + 24 * t + j] = colour[24 * b + j] * texture[6 * b + t];
}

}  // namespace host
