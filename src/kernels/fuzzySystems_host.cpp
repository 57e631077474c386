#include "kernels/fuzzy_math.h"
#include "kernels/host_kernels.h"

namespace host {

namespace {
// The hue degrees the ten bins need, by the groups of hue sets that share a slot: at most one
// set of each parity is positive (neighbouring sets alone overlap), and sets 0 and 7, which
// share the slots of hue class 0, never overlap. Each entry is the positive degree of its group,
// or 0.
struct HueDegrees {
    float even, odd;   // the even and the odd hue sets
    float cls[7];      // hue class j: set j, and set 7 with set 0
};

HueDegrees hueDegrees(float hue)
{
    float d[8];
    for (int h = 0; h < 8; ++h) d[h] = hueDegree(h, hue);
    HueDegrees out{0.0f, 0.0f, {}};
    for (int h = 0; h < 8; ++h) {
        if (!(d[h] > 0.0f)) continue;
        (h % 2 ? out.odd : out.even) = d[h];
        out.cls[h % 7] = d[h];
    }
    return out;
}

// The inputs are whole numbers (hue below 360, saturation and value 0..255), so every degree
// the kernel can compute is computed once, by the same formulas, into tables (one array per
// set or group, so that blocks can be looked up several at a time); values outside the tables
// are computed as they come.
struct TenBinTables {
    float even[360], odd[360], cls[7][360];
    float sat[2][256], val[3][256];
    TenBinTables()
    {
        for (int x = 0; x < 360; ++x) {
            const HueDegrees d = hueDegrees(float(x));
            even[x] = d.even;
            odd[x] = d.odd;
            for (int j = 0; j < 7; ++j) cls[j][x] = d.cls[j];
        }
        for (int x = 0; x < 256; ++x) {
            for (int k = 0; k < 2; ++k) sat[k][x] = saturationDegree(k, float(x));
            for (int k = 0; k < 3; ++k) val[k][x] = valueDegree(k, float(x));
        }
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

// Every bin is written as the sum of the kernel's slots that it adds, each slot being the
// strength of the one rule that may fill it: the smallest of its three degrees, which is 0
// exactly when a degree is 0 and the rule does not fire (the slot keeps its 0). So no branch
// depends on the pixels, and every value and every addition is the kernel's. even, odd and
// cls(j) are the hue degrees of HueDegrees; ds and dv the saturation and value degrees.
template <class Class>
inline void tenBins(float even, float odd, Class cls, const float (&ds)[2], const float (&dv)[3], float* out)
{
    // Strength of the rule of value set v, saturation set s and hue degree h.
    auto st = [&](int v, int s, float h) { return min3(dv[v], ds[s], h); };
    // colors[0] and colors[10]: saturation set 0, value set 2, even and odd hue sets.
    out[0] = st(2, 0, even) + st(2, 0, odd);
    out[1] = st(1, 0, even) + st(1, 0, odd);
    // colors[2] = blacks[0] + blacks[2], colors[12] = blacks[1] + blacks[3], where
    // blacks[(h mod 2) + 2s] holds value set 0.
    out[2] = (st(0, 0, even) + st(0, 1, even)) + (st(0, 0, odd) + st(0, 1, odd));
    // colors[3 + j] and colors[13 + j]: saturation set 1, value sets 1 and 2, hue class j.
    for (int j = 0; j < 7; ++j) out[3 + j] = st(1, 1, cls(j)) + st(2, 1, cls(j));
}

HOST_WIDE void fuzzy10BinColourKernel(const int* __restrict avg, float* __restrict Sout)
{
    static const TenBinTables t;
    bool tabled = true;   // block means always are
    for (int b = 0; b < kBlocks; ++b)
        tabled &= unsigned(avg[3 * b]) < 360u && unsigned(avg[3 * b + 1]) < 256u && unsigned(avg[3 * b + 2]) < 256u;
    if (tabled) {
        for (int b = 0; b < kBlocks; ++b) {
            const int hv = avg[3 * b], sv = avg[3 * b + 1], vv = avg[3 * b + 2];
            const float ds[2] = {t.sat[0][sv], t.sat[1][sv]};
            const float dv[3] = {t.val[0][vv], t.val[1][vv], t.val[2][vv]};
            tenBins(t.even[hv], t.odd[hv], [&](int j) { return t.cls[j][hv]; }, ds, dv, Sout + 10 * b);
        }
        return;
    }
    for (int b = 0; b < kBlocks; ++b) {
        const HueDegrees dh = hueDegrees(float(avg[3 * b]));
        const float sat = float(avg[3 * b + 1]), val = float(avg[3 * b + 2]);
        const float ds[2] = {saturationDegree(0, sat), saturationDegree(1, sat)};
        const float dv[3] = {valueDegree(0, val), valueDegree(1, val), valueDegree(2, val)};
        tenBins(dh.even, dh.odd, [&](int j) { return dh.cls[j]; }, ds, dv, Sout + 10 * b);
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
        // The smaller of two degrees, 0 exactly when one of them is 0 and the rule does not fire.
        float temp[4];
        for (int s = 0; s < 2; ++s)
            for (int v = 0; v < 2; ++v) temp[svRuleSlot(s, v)] = ds[s] < dv[v] ? ds[s] : dv[v];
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
