#pragma once
// A JPEG at an eighth of its size is each block's mean: its DC coefficient alone (and for a
// 4:2:0 chroma block, which covers four pixels of it, the means of its quarters, as the
// library's 2 x 2 inverse transform gives them). Finding them still takes decoding every code
// of the one scan, which is almost all the time
// a thumbnail of a large photograph takes; the library does it on one thread. Here the scan is
// cut into pieces decoded at once on several threads: a piece's decoder starts at an arbitrary
// bit as if a block began there, and Huffman codes fall back into step within a few blocks,
// after which its blocks are those a decoder from the start finds. The pieces are joined where
// the decoder coming from the start first meets a block the next piece's decoder began at the
// same bit, for the same block of the MCU; from there on both decode the same.
// Used only inside src/collection/decoders, for a baseline file with one interleaved scan (or
// one component), no restart markers, YCbCr or grey; anything else, and any fault of the data,
// is left to the library, whose verdict on a broken file stays the one given.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct jpeg_decompress_struct;

namespace jpegmeans {

// Whether the file whose header cinfo holds (read up to its first scan) is one decoded here.
bool eligible(const jpeg_decompress_struct& cinfo);
// What decode() holds for that file and dataBytes bytes read from its scan on.
std::uint64_t bytesFor(const jpeg_decompress_struct& cinfo, std::uint64_t dataBytes);
// Decodes the scan whose bytes begin at data (the first byte after the scan's header, to the
// end of the file or of what was read) into rows of ceil(width / 8) BGR pixels, handed to row
// in order once every block is known, and only then; true when rows were given. False, nothing
// given, when the data are anything but a whole scan ended by the end marker.
bool decode(const jpeg_decompress_struct& cinfo, const unsigned char* data, std::size_t bytes,
            const std::function<void(std::uint32_t v, const unsigned char* bgr)>& row);

}  // namespace jpegmeans
