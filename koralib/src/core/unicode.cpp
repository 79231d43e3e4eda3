/*
 * Lowers UTF-8 text and measures the white space at its ends. Both end scans test ASCII bytes
 * directly and decode through ICU only from 0x80 up, and strip_space and leading_space_chars build
 * on their results. Lengths are in bytes, except that leading_space_chars counts code points.
 * Sizes and offsets are cast to 32 bits for ICU, so the input must stay below 2 GiB.
 */
#include "koralib/core/unicode.h"

#include <unicode/bytestream.h>
#include <unicode/casemap.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace koralib {

namespace {

bool ascii_space(unsigned char c) {
  return c == ' ' || (c >= '\t' && c <= '\r');
}

// The code point of the sequence at s[i] (advancing i), or a negative value for ill-formed
// bytes.
UChar32 next_cp(std::string_view s, size_t& i) {
  auto n = static_cast<int32_t>(s.size());
  auto k = static_cast<int32_t>(i);
  UChar32 c;
  U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), k, n, c);
  i = static_cast<size_t>(k);
  return c;
}

// The code point of the sequence that ends before s[i] (moving i back to its start).
UChar32 prev_cp(std::string_view s, size_t& i) {
  auto k = static_cast<int32_t>(i);
  UChar32 c;
  U8_PREV(reinterpret_cast<const uint8_t*>(s.data()), 0, k, c);
  i = static_cast<size_t>(k);
  return c;
}

}  // namespace

bool is_space(char32_t cp) { return u_isUWhiteSpace(static_cast<UChar32>(cp)); }

std::string utf8_lower(std::string_view s) {
  std::string out;
  bool ascii = true;
  for (char c : s) ascii &= static_cast<unsigned char>(c) < 0x80;
  if (ascii) {
    out.assign(s);
    for (char& c : out)
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
  }
  out.reserve(s.size());
  icu::StringByteSink<std::string> sink(&out);
  UErrorCode err = U_ZERO_ERROR;
  // The root locale: a name lowers the same way on every machine.
  icu::CaseMap::utf8ToLower("", 0, icu::StringPiece(s.data(), static_cast<int32_t>(s.size())),
                            sink, nullptr, err);
  // On an ICU error the input comes back unchanged and any partial output is dropped.
  if (U_FAILURE(err)) return std::string(s);
  return out;
}

size_t leading_space(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      if (!ascii_space(b)) break;
      ++i;
      continue;
    }
    size_t j = i;
    UChar32 c = next_cp(s, j);
    // Ill-formed bytes end the run, so they stay in the text.
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    i = j;
  }
  return i;
}

size_t trailing_space(std::string_view s) {
  size_t i = s.size();
  while (i > 0) {
    // A byte from 0x80 up belongs to a multi-byte sequence, which prev_cp steps over whole: for
    // "a" and U+3000 (three bytes) i goes from 4 to 1, and the result is 3.
    auto b = static_cast<unsigned char>(s[i - 1]);
    if (b < 0x80) {
      if (!ascii_space(b)) break;
      --i;
      continue;
    }
    size_t j = i;
    UChar32 c = prev_cp(s, j);
    if (c < 0 || !u_isUWhiteSpace(c)) break;
    i = j;
  }
  return s.size() - i;
}

std::string_view strip_space(std::string_view s) {
  size_t a = leading_space(s);
  // All-space input would be counted by both scans, and the subtraction below would wrap.
  if (a == s.size()) return {};
  return s.substr(a, s.size() - a - trailing_space(s));
}

size_t leading_space_chars(std::string_view s) {
  size_t n = 0, i = 0, end = leading_space(s);
  while (i < end) {
    next_cp(s, i);
    ++n;
  }
  return n;
}

}  // namespace koralib
