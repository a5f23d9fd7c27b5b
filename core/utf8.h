// UTF-8 and 16-bit units: the one codec used wherever wide strings meet
// 8-bit text (wide literals in 8-bit source, the wstring conversions, the
// C API twins, print and file writes).
//
// Decoding follows the usual strict rules: no overlong forms, no encoded
// surrogates, nothing above U+10FFFF.  A character above U+FFFF becomes a
// surrogate pair.  When bytes are not valid UTF-8, the decoder reports the
// longest prefix that could have begun a valid sequence (at least one
// byte), so a replacing caller puts one U+FFFD per maximal invalid run.
#ifndef BRINDLE_CORE_UTF8_H
#define BRINDLE_CORE_UTF8_H

#include <stddef.h>
#include <stdint.h>
#include <stdio.h>

typedef uint16_t wchar16;

#define UTF8_REPLACEMENT 0xFFFDu
#define UTF8_MAX_BYTES 4  // bytes of the longest sequence

struct Utf8Char {
  uint32_t code;  // the code point when valid
  size_t length;  // bytes taken (always at least 1)
  bool valid;
};

// Total length of the sequence a byte begins: 1 for ASCII, 2 to 4 for a
// lead byte, 0 for a byte that cannot begin a sequence.
int utf8_sequence_length(unsigned char lead);

// Decodes the character at s; n (at least 1) bytes are available.
Utf8Char utf8_decode(const unsigned char* s, size_t n);

// Writes code point c (at most U+10FFFF, not a surrogate) to out; returns
// the number of bytes (1 to 4).
int utf8_encode(uint32_t c, char* out);

inline bool utf16_is_high(uint32_t u) { return u >= 0xD800 && u <= 0xDBFF; }
inline bool utf16_is_low(uint32_t u) { return u >= 0xDC00 && u <= 0xDFFF; }
inline bool utf16_is_surrogate(uint32_t u) {
  return u >= 0xD800 && u <= 0xDFFF;
}

// Code point of the character starting at s[i] (n units in all), pairing
// surrogates.  Sets *units to 1 or 2; a lone surrogate is returned as is.
uint32_t utf16_next(const wchar16* s, size_t n, size_t i, size_t* units);

// Stores code point c as one or two units; returns how many.
int utf16_encode(uint32_t c, wchar16* out);

// Decoding a whole text.  Returns the number of units the n bytes make, or
// (size_t)-1 when they are not valid UTF-8 and replace is false; then
// *bad (when not null) receives the 0-based offset of the first invalid
// byte.  With replace, each maximal invalid run counts as one U+FFFD.
size_t utf8_units_needed(const char* s, size_t n, bool replace, size_t* bad);
// Decodes into out, which holds utf8_units_needed(s, n, true, ...) units;
// invalid runs become U+FFFD.  Returns the number of units written.
size_t utf8_to_units(const char* s, size_t n, wchar16* out);

// Encoding a whole text.  Returns the number of bytes the n units make, or
// (size_t)-1 when there is a lone surrogate and replace is false; then
// *bad (when not null) receives its 0-based unit offset.  With replace a
// lone surrogate counts as U+FFFD.
size_t utf8_bytes_needed(const wchar16* s, size_t n, bool replace, size_t* bad);
// Encodes into out, which holds utf8_bytes_needed(s, n, true, ...) bytes;
// lone surrogates become U+FFFD.  Returns the number of bytes written.
size_t utf8_from_units(const wchar16* s, size_t n, char* out);

// Writes n units to f as UTF-8 (lone surrogates as U+FFFD) in pieces, with
// no allocation.  Returns false when the stream reported a write error.
bool utf8_write(FILE* f, const wchar16* s, size_t n);

#endif
