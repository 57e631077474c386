#pragma once
// What a pair of entries is beyond its score: one file reached twice, the same bytes, the same
// picture, or alike only; and the layout check that tells look-alikes from copies.

#include <cstdint>
#include <string>
#include <string_view>

#include "search/entry_set.h"
#include "search/pair.h"

namespace search {

// In the order they are decided: the first that holds is the pair's class.
//   SameFile     equal device, inode, size and time: one file under two paths
//   SameBytes    equal size and content hash
//   SamePicture  equal levels, dimensions and layout
//   Similar      the score reaches the threshold, nothing more is known
enum class PairClass : uint8_t { SameFile, SameBytes, SamePicture, Similar };
constexpr int kPairClasses = 4;
constexpr unsigned kEveryClass = (1u << kPairClasses) - 1;
inline unsigned classBit(PairClass c) { return 1u << unsigned(c); }

// "same-file", "same-bytes", "same-picture", "similar".
const char* className(PairClass c);
// A comma-separated list of class names into a mask; false with the first unknown word in bad.
bool parseClassList(std::string_view text, unsigned& mask, std::string& bad);

PairClass classify(const EntrySet& set, uint32_t a, uint32_t b);

// What turns a into b (turns clockwise, as a viewer sees them). The descriptor cannot tell
// the two of each couple apart, so an exchange allows two: None a half turn as well, Turned a
// quarter turn either way, Mirrored a flip about either axis, TurnedMirrored a flip about
// either diagonal.
enum class Transform : uint8_t { None, HalfTurn, QuarterTurn, ThreeQuarterTurn, FlipH, FlipV, Transpose, Transverse };
// "none", "rotate-180", "rotate-90", "rotate-270", "flip-h", "flip-v", "transpose", "transverse".
const char* transformName(Transform t);

// The layout distance: the sum of |a_i - b_i| over the 256 values of two layouts (the mean
// absolute difference times 256), with b laid over a by t.
uint32_t layoutDifference(const uint8_t* a, const uint8_t* b, Transform t);
// The smaller of the two transforms the exchange allows (the first on a tie), into which.
uint32_t bestLayoutDifference(const uint8_t* a, const uint8_t* b, Exchange e, Transform& which);

// The default limit of --confirm: a mean absolute difference of 12 over the 256 values, from
// bench/layout_check.sh (see the README).
constexpr uint32_t kDefaultLayoutLimitSum = 12 * 256;
// A limit given as the mean difference ("12", "7.5", up to two decimals, 0 to 255) into the
// sum layoutDifference() is compared with.
bool parseLayoutLimit(std::string_view text, uint32_t& sum);

}  // namespace search
