#pragma once
#include "kernels/hd.h"

// A trapezoidal fuzzy set: rising on (a, b), 1 on [b, c], falling on (c, d). A set at the
// low end has a == b (no rising side), one at the high end c == d (no falling side); the
// interval ends are open, the plateau closed.
struct Trapezoid {
    float a, b, c, d;
};

constexpr float kOpenLow = -1.0e30f;
constexpr float kOpenHigh = 1.0e30f;

// Each degree is the difference, then the quotient, then (falling side) one minus it,
// every step rounded to single precision.
HD float degree(const Trapezoid& t, float x)
{
    if (x >= t.b && x <= t.c) return 1.0f;
    if (x > t.a && x < t.b) return (x - t.a) / (t.b - t.a);
    if (x > t.c && x < t.d) return 1.0f - (x - t.c) / (t.d - t.c);
    return 0.0f;
}

// Ten-bin system: 8 hue sets, 2 saturation sets, 3 value sets. The sets are chosen by a
// switch rather than read from a table, so that a loop over them folds into constants.
HD Trapezoid hueSet(int set)
{
    switch (set) {
    case 0: return {kOpenLow, kOpenLow, 5.0f, 10.0f};
    case 1: return {5.0f, 10.0f, 35.0f, 50.0f};
    case 2: return {35.0f, 50.0f, 70.0f, 85.0f};
    case 3: return {70.0f, 85.0f, 150.0f, 165.0f};
    case 4: return {150.0f, 165.0f, 195.0f, 205.0f};
    case 5: return {195.0f, 205.0f, 265.0f, 280.0f};
    case 6: return {265.0f, 280.0f, 315.0f, 330.0f};
    default: return {315.0f, 330.0f, kOpenHigh, kOpenHigh};
    }
}

HD float hueDegree(int set, float h) { return degree(hueSet(set), h); }

HD float saturationDegree(int set, float s)
{
    return degree(set == 0 ? Trapezoid{kOpenLow, kOpenLow, 10.0f, 75.0f} : Trapezoid{10.0f, 75.0f, kOpenHigh, kOpenHigh}, s);
}

HD Trapezoid valueSet(int set)
{
    switch (set) {
    case 0: return {kOpenLow, kOpenLow, 10.0f, 75.0f};
    case 1: return {10.0f, 75.0f, 180.0f, 220.0f};
    default: return {180.0f, 220.0f, kOpenHigh, kOpenHigh};
    }
}

HD float valueDegree(int set, float v) { return degree(valueSet(set), v); }

HD float min3(float a, float b, float c)
{
    const float ab = a < b ? a : b;
    return ab < c ? ab : c;
}

// Strength of a ten-bin rule from its three degrees, or a negative value when the rule does
// not fire (some degree is 0).
HD float tenBinStrength(float dv, float ds, float dh)
{
    if (dv > 0.0f && ds > 0.0f && dh > 0.0f) return min3(dv, ds, dh);
    return -1.0f;
}

// Strength of ten-bin rule (hue set h, saturation set s, value set v).
HD float tenBinRuleStrength(int h, int s, int v, float hue, float sat, float val)
{
    return tenBinStrength(valueDegree(v, val), saturationDegree(s, sat), hueDegree(h, hue));
}

// The shared slot of a firing rule: colors[0..19] for value sets 1 and 2, blacks[0..3]
// (returned as 20..23) for value set 0. At most one firing rule maps to each slot.
HD int tenBinRuleSlot(int h, int s, int v)
{
    if (v == 0) return 20 + (h % 2) + 2 * s;
    if (s == 1) return 10 * v - 7 + (h % 7);
    return (v % 2) + 10 * (h % 2);
}

// S/V system of the 24-bin vector: both inputs use the same two sets.
HD float svDegree(int set, float x)
{
    return degree(set == 0 ? Trapezoid{kOpenLow, kOpenLow, 68.0f, 188.0f} : Trapezoid{68.0f, 188.0f, kOpenHigh, kOpenHigh}, x);
}

// Slot of S/V rule (saturation set s, value set v): (0,1) -> 0, (1,1) -> 1, (1,0) -> 2, (0,0) -> 3.
HD int svRuleSlot(int s, int v) { return v == 1 ? s : 3 - s; }

// Strength of an S/V rule from its two degrees: the smaller, or 0 when either is 0.
HD float svStrength(float ds, float dv)
{
    if (ds > 0.0f && dv > 0.0f) return ds < dv ? ds : dv;
    return 0.0f;
}

HD float svRuleStrength(int s, int v, float sat, float val) { return svStrength(svDegree(s, sat), svDegree(v, val)); }
