// The UTF-8 codec; see utf8.h.
#include "core/utf8.h"

int utf8_sequence_length(unsigned char lead) {
  if (lead < 0x80) return 1;
  // C0 and C1 could only begin overlong forms of values below 0x80, and F5 upward would exceed
  // U+10FFFF, so neither counts as a lead.
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 0;  // a continuation byte, C0, C1 or F5..FF
}

Utf8Char utf8_decode(const unsigned char* s, size_t n) {
  unsigned char lead = s[0];
  int length = utf8_sequence_length(lead);
  if (length == 1) return {lead, 1, true};
  // Taking one byte even here keeps callers that step by length moving forward.
  if (length == 0) return {0, 1, false};
  // The second byte has a narrower range where the lead alone would allow
  // an overlong form (E0, F0), a surrogate (ED) or more than U+10FFFF (F4).
  unsigned lo = 0x80, hi = 0xBF;
  if (lead == 0xE0) lo = 0xA0;
  if (lead == 0xED) hi = 0x9F;
  if (lead == 0xF0) lo = 0x90;
  if (lead == 0xF4) hi = 0x8F;
  // The shift keeps the lead's payload bits: 0x1F, 0x0F or 0x07 for lengths 2, 3 and 4. E2 82 AC
  // gives 2, then 0x82, then 0x20AC.
  uint32_t code = lead & (0x7Fu >> length);
  for (int i = 1; i < length; i++) {
    // The bounds test must come first, so a truncated sequence is never read past n. The offending
    // byte is not counted: E2 82 41 reports length 2, and 41 is then decoded afresh.
    if ((size_t)i >= n || s[i] < lo || s[i] > hi) return {0, (size_t)i, false};
    code = (code << 6) | (s[i] & 0x3Fu);
    // The narrowed range applies to the second byte alone; later ones may be anything in 80..BF.
    lo = 0x80;
    hi = 0xBF;
  }
  return {code, (size_t)length, true};
}

int utf8_encode(uint32_t c, char* out) {
  if (c < 0x80) {
    out[0] = (char)c;
    return 1;
  }
  if (c < 0x800) {
    out[0] = (char)(0xC0 | (c >> 6));
    out[1] = (char)(0x80 | (c & 0x3F));
    return 2;
  }
  if (c < 0x10000) {
    out[0] = (char)(0xE0 | (c >> 12));
    out[1] = (char)(0x80 | ((c >> 6) & 0x3F));
    out[2] = (char)(0x80 | (c & 0x3F));
    return 3;
  }
  out[0] = (char)(0xF0 | (c >> 18));
  out[1] = (char)(0x80 | ((c >> 12) & 0x3F));
  out[2] = (char)(0x80 | ((c >> 6) & 0x3F));
  out[3] = (char)(0x80 | (c & 0x3F));
  return 4;
}

uint32_t utf16_next(const wchar16* s, size_t n, size_t i, size_t* units) {
  uint32_t u = s[i];
  if (utf16_is_high(u) && i + 1 < n && utf16_is_low(s[i + 1])) {
    *units = 2;
    // Each half carries ten bits: D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600.
    return 0x10000 + ((u - 0xD800) << 10) + (s[i + 1] - 0xDC00u);
  }
  *units = 1;
  return u;
}

int utf16_encode(uint32_t c, wchar16* out) {
  if (c < 0x10000) {
    out[0] = (wchar16)c;
    return 1;
  }
  c -= 0x10000;
  out[0] = (wchar16)(0xD800 + (c >> 10));
  out[1] = (wchar16)(0xDC00 + (c & 0x3FF));
  return 2;
}

size_t utf8_units_needed(const char* s, size_t n, bool replace, size_t* bad) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  size_t units = 0;
  for (size_t i = 0; i < n;) {
    Utf8Char ch = utf8_decode(p + i, n - i);
    if (!ch.valid && !replace) {
      if (bad != nullptr) *bad = i;
      return (size_t)-1;
    }
    // This count must agree with what utf8_to_units stores, since that function has no bound on
    // out. An invalid run takes one unit because U+FFFD is below 0x10000.
    units += (ch.valid && ch.code >= 0x10000) ? 2 : 1;
    i += ch.length;
  }
  return units;
}

size_t utf8_to_units(const char* s, size_t n, wchar16* out) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  size_t units = 0;
  for (size_t i = 0; i < n;) {
    Utf8Char ch = utf8_decode(p + i, n - i);
    units += utf16_encode(ch.valid ? ch.code : UTF8_REPLACEMENT, out + units);
    i += ch.length;
  }
  return units;
}

// Code point written for the character at s[i]: lone surrogates become
// the replacement character.
static uint32_t output_code(const wchar16* s, size_t n, size_t i,
                            size_t* units) {
  uint32_t c = utf16_next(s, n, i, units);
  // A valid pair has already been combined into a value of at least 0x10000, so only an unpaired
  // half can still test as a surrogate.
  return utf16_is_surrogate(c) ? UTF8_REPLACEMENT : c;
}

// The limits must match those of utf8_encode, or utf8_bytes_needed would size the buffer wrongly.
static int encoded_length(uint32_t c) {
  return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4;
}

size_t utf8_bytes_needed(const wchar16* s, size_t n, bool replace,
                         size_t* bad) {
  size_t bytes = 0;
  for (size_t i = 0; i < n;) {
    size_t units;
    uint32_t c = utf16_next(s, n, i, &units);
    if (utf16_is_surrogate(c)) {
      if (!replace) {
        if (bad != nullptr) *bad = i;
        return (size_t)-1;
      }
      c = UTF8_REPLACEMENT;
    }
    bytes += (size_t)encoded_length(c);
    i += units;
  }
  return bytes;
}

size_t utf8_from_units(const wchar16* s, size_t n, char* out) {
  size_t bytes = 0;
  for (size_t i = 0; i < n;) {
    size_t units;
    bytes += (size_t)utf8_encode(output_code(s, n, i, &units), out + bytes);
    i += units;
  }
  return bytes;
}

bool utf8_write(FILE* f, const wchar16* s, size_t n) {
  // A character is added only while used is at most 511, so the spare UTF8_MAX_BYTES keep it
  // whole: 511 + 4 = 515 bytes fit in 516.
  char piece[512 + UTF8_MAX_BYTES];
  size_t used = 0;
  bool ok = true;
  for (size_t i = 0; i < n;) {
    size_t units;
    used += (size_t)utf8_encode(output_code(s, n, i, &units), piece + used);
    i += units;
    if (used >= 512) {
      // Once a write falls short, ok stays false and the short circuit skips all later writes,
      // while used is still reset so that piece cannot overflow.
      ok = ok && fwrite(piece, 1, used, f) == used;
      used = 0;
    }
  }
  if (used > 0) ok = ok && fwrite(piece, 1, used, f) == used;
  return ok;
}
