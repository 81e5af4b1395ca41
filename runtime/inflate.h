// A small DEFLATE decoder (RFC 1951) for the compressed texts the program carries, and
// its zlib (RFC 1950) wrapper. The decoder takes hostile input: it never reads past the
// given input nor writes past the given capacity, and allocates nothing. It keeps its
// state on the caller's stack; any number of threads may decode at once.
#pragma once

#include <cstdint>

struct keldon_mempool;

// Results of keldon_inflate_raw.
inline constexpr int KELDON_INFLATE_NEED_INPUT = 2;      // the input ran out before the last block ended
inline constexpr int KELDON_INFLATE_OUTPUT_FULL = 1;     // the output capacity was exhausted
inline constexpr int KELDON_INFLATE_OK = 0;              // the last block ended
inline constexpr int KELDON_INFLATE_BAD_BLOCK = -1;      // block type 3
inline constexpr int KELDON_INFLATE_BAD_STORED = -2;     // stored length does not match its complement
inline constexpr int KELDON_INFLATE_TOO_MANY = -3;       // more than 286 length or 30 distance codes
inline constexpr int KELDON_INFLATE_BAD_CLCODE = -4;     // code-length code incomplete or over-subscribed
inline constexpr int KELDON_INFLATE_NO_PREVIOUS = -5;    // repeat (16) without a previous length
inline constexpr int KELDON_INFLATE_REPEAT_PAST = -6;    // repeat past the announced lengths
inline constexpr int KELDON_INFLATE_BAD_LENGTHS = -7;    // bad literal/length code lengths
inline constexpr int KELDON_INFLATE_BAD_DISTANCES = -8;  // bad distance code lengths
inline constexpr int KELDON_INFLATE_BAD_CODE = -9;       // a code the tables do not define
inline constexpr int KELDON_INFLATE_TOO_FAR = -10;       // a distance before the start of the output

// Decodes a raw DEFLATE stream of *source_length bytes into out (capacity *out_length).
// With out null it only counts the output, ignoring *out_length. On KELDON_INFLATE_OK
// and on the negative results, *out_length becomes the bytes produced (or counted) and
// *source_length the input bytes consumed; on 1 and 2 both stay unchanged. Null lengths,
// or a null source with a non-zero length, give KELDON_INFLATE_NEED_INPUT with EINVAL;
// nothing else sets the last error.
int keldon_inflate_raw(void* out, uint64_t* out_length, const void* source, uint64_t* source_length) noexcept;

// Decodes zlib data (its two header bytes skipped unread, no preset dictionary, the
// Adler-32 trailer neither read nor checked) into a new block of the pool (null: the
// heap). length is the data's size, or 0 when the stream's own end decides (trusted
// data only). A size pointer holding a non-zero value gives the output size; otherwise
// the output is measured first. The block is exactly that size, not NUL-terminated; free
// it with keldon_mempool_free. *size (when given) receives the bytes produced.
// Null: EINVAL for null data, data shorter than its header, any decoder failure or an
// output above 4294967295 bytes; the pool's error when the block cannot be allocated;
// last error 0 for an empty output (*size then 0).
void* keldon_inflate_zlib(keldon_mempool* pool, const void* data, uint32_t length, uint32_t* size) noexcept;
