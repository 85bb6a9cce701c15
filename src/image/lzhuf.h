// The LZSS coder with adaptive Huffman codes that TeleDisk's "advanced
// compression" applies to everything after its file header: a 4096-byte
// ring first filled with spaces, matches of 3 to 60 bytes, 314 symbols
// (256 bytes and 58 match lengths) coded by a tree that adapts as it goes,
// and match positions by a fixed code for their upper 6 bits. Nothing here
// touches a file.
#pragma once

#include <cstddef>
#include <cstdint>

// Decodes in[0..in_size) into memory it allocates (*out, freed by the
// caller), stopping where the input ends or at limit bytes. 0 when there is
// no memory, or more than limit bytes would come out.
int lzhuf_decode(const uint8_t* in, size_t in_size, size_t limit, uint8_t** out, size_t* out_size);
// Codes in[0..in_size) into memory it allocates (*out, freed by the
// caller), every byte as a symbol of its own: what any decoder of the
// scheme reads back. 0 when there is no memory.
int lzhuf_encode(const uint8_t* in, size_t in_size, uint8_t** out, size_t* out_size);
