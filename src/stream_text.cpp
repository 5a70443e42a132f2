// The text of JSON values as yyjson writes them, into a byte buffer.
#include "stream.h"
#include "model_values.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace bv {

// Well-formed UTF-8 as RFC 3629 has it: no overlong forms, no surrogates, nothing above U+10FFFF.
bool valid_utf8(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t need;
    unsigned char lo = 0x80, hi = 0xBF;
    // C0 and C1 are left out because they could only start overlong two-byte forms; 80 to BF are
    // continuation bytes and cannot start a character.
    if (c >= 0xC2 && c <= 0xDF) {
      need = 1;
    } else if (c >= 0xE0 && c <= 0xEF) {
      need = 2;
      // The second byte's range narrows for four lead bytes. E0 9F BF would spell U+07FF, which
      // fits in two bytes, so E0 needs at least A0; ED A0 80 would be the surrogate U+D800, so ED
      // stops at 9F.
      if (c == 0xE0) lo = 0xA0;
      if (c == 0xED) hi = 0x9F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      need = 3;
      if (c == 0xF0) lo = 0x90;
      if (c == 0xF4) hi = 0x8F;
    } else {
      return false;
    }
    // The lead byte and its `need` followers must all be there. With n = 3 and i = 1, an E2 lead
    // has 2 bytes left but needs 3, so the text is cut off and refused before s[i + 1] is read.
    if (n - i <= need) return false;
    if (s[i + 1] < lo || s[i + 1] > hi) return false;
    for (std::size_t k = 2; k <= need; ++k) {
      if ((s[i + k] & 0xC0) != 0x80) return false;
    }
    i += need + 1;
  }
  return true;
}

bool all_ascii(const unsigned char* s, std::size_t n) {
  for (std::size_t i = 0; i < n; ++i) {
    if (s[i] >= 0x80) return false;
  }
  return true;
}


namespace {

// What a byte becomes inside a JSON string, as yyjson writes strings without flags: 0 for itself,
// else the character after the backslash ('u' for the \u00XX form).
struct escape_table {
  char code[256];
  constexpr escape_table() : code() {
    // Order matters: the control range is filled with 'u' first, then the five controls with a
    // short escape are overwritten.
    for (int c = 0; c < 0x20; ++c) code[c] = 'u';
    code[int('\b')] = 'b';
    code[int('\t')] = 't';
    code[int('\n')] = 'n';
    code[int('\f')] = 'f';
    code[int('\r')] = 'r';
    code[int('"')] = '"';
    code[int('\\')] = '\\';
  }
};
constexpr escape_table escapes;

}  // namespace

void put_string(byte_buf* out, const char* s, std::size_t n) {
  ensure(out, 6 * static_cast<std::uint64_t>(n) + 2);
  char* p = tail(out);
  *p++ = '"';
  std::size_t start = 0;
  for (std::size_t i = 0; i < n; ++i) {
    char code = escapes.code[static_cast<unsigned char>(s[i])];
    if (code == 0) continue;
    // Copies the run of plain bytes since the last escape in one go; `start` then moves past the
    // escaped byte. For a"b the runs are a and b, with \" between them.
    std::memcpy(p, s + start, i - start);
    p += i - start;
    *p++ = '\\';
    *p++ = code;
    if (code == 'u') {
      static const char hex[] = "0123456789ABCDEF";
      unsigned char c = static_cast<unsigned char>(s[i]);
      *p++ = '0';
      *p++ = '0';
      *p++ = hex[c >> 4];
      *p++ = hex[c & 15];
    }
    start = i + 1;
  }
  std::memcpy(p, s + start, n - start);
  p += n - start;
  *p++ = '"';
  // The length changes only here, so the bytes written through `p` count as content once the
  // string is complete.
  out->length = static_cast<std::uint64_t>(p - reinterpret_cast<char*>(out->storage));
}


void put_integer(byte_buf* out, std::int64_t v) {
  ensure(out, 24);
  char digits[24];
  int count = 0;
  // Negating in unsigned arithmetic also covers the smallest value: -9223372036854775808 gives
  // magnitude 9223372036854775808, which int64_t cannot hold.
  std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  // Digits come out lowest first and are copied back in reverse. The body runs at least once, so
  // zero is written as "0".
  do {
    digits[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0);
  char* p = tail(out);
  if (v < 0) *p++ = '-';
  while (count > 0) *p++ = digits[--count];
  out->length = static_cast<std::uint64_t>(p - reinterpret_cast<char*>(out->storage));
}

namespace {
const char infinite_column[] = "Column %s holds infinite values, which Dataset-JSON cannot represent.";
}  // namespace

std::string infinite_message(const char* name) {
  int length = std::snprintf(nullptr, 0, infinite_column, name);
  // The extra byte takes the terminating null that snprintf writes; the resize below drops it
  // again.
  std::string message(static_cast<std::size_t>(length) + 1, '\0');
  std::snprintf(&message[0], message.size(), infinite_column, name);
  message.resize(static_cast<std::size_t>(length));
  return message;
}

// Returns false for NaN as well as for infinities, and leaves the buffer's length as it was, so
// the caller decides how to report the value.
bool put_real(byte_buf* out, double v) {
  if (!std::isfinite(v)) return false;
  ensure(out, 40);
  yyjson_mut_val number;
  yyjson_mut_set_real(&number, v);
  char* end = yyjson_mut_write_number(&number, tail(out));
  if (end == nullptr) return false;
  out->length = static_cast<std::uint64_t>(end - reinterpret_cast<char*>(out->storage));
  return true;
}

// The decimal goes out as a quoted JSON string, not as a number.
void put_decimal(byte_buf* out, double v) {
  char text[64];
  int length = format_decimal(v, text);
  put_string(out, text, static_cast<std::size_t>(length));
}


size_t rows_splice(const header_text& header, layout form) {
  // Matching the exact ending proves that "rows" is the last member and is empty. For
  // {"a":1,"rows":[]} the length is 17 and n is 3, so the result is 15: the first 15 bytes end
  // with "[" and the rest is "]}".
  const char* end = form == LAYOUT_JSON_PRETTY ? "[]\n}" : "[]}";
  size_t n = std::strlen(end);
  if (header.length < n || std::memcmp(header.text.get() + header.length - n, end, n) != 0) {
    bv::fail("Unexpected layout of the serialised document");
  }
  return header.length - n + 1;
}


namespace {

bool json_number_text(const char* s, std::size_t n) {
  std::size_t i = 0;
  auto digits = [&] {
    std::size_t from = i;
    while (i < n && s[i] >= '0' && s[i] <= '9') ++i;
    return i > from;
  };
  if (i < n && s[i] == '-') ++i;
  // A leading zero stands alone. For 01 the scan stops at index 1, and the final i == n test
  // refuses it.
  if (i < n && s[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < n && s[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < n && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < n && (s[i] == '+' || s[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == n;
}

bool json_string_text(const char* s, std::size_t n) {
  if (n < 2 || s[0] != '"' || s[n - 1] != '"') return false;
  for (std::size_t i = 1; i + 1 < n; ++i) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c == '"' || c < 0x20) return false;
    if (c != '\\') continue;
    // A backslash just before the final quote escapes that quote, so the string never closes: "\"
    // has n = 3, i becomes 2, and it is refused.
    if (++i + 1 >= n) return false;
    // strchr also matches the terminator of its list, hence the separate test for a null byte.
    if (std::strchr("\"\\/bfnrt", s[i]) != nullptr && s[i] != '\0') continue;
    if (s[i] != 'u' || i + 5 >= n) return false;
    for (int k = 1; k <= 4; ++k) {
      if (!std::isxdigit(static_cast<unsigned char>(s[i + k]))) return false;
    }
    i += 4;
  }
  return valid_utf8(reinterpret_cast<const unsigned char*>(s), n);
}

}  // namespace

// The whole span must be one scalar: surrounding spaces, arrays and objects fall through to the
// number check and fail there.
bool json_scalar_text(const char* s, std::size_t n) {
  if (n == 0) return false;
  if (s[0] == '"') return json_string_text(s, n);
  if ((n == 4 && std::memcmp(s, "true", 4) == 0) || (n == 5 && std::memcmp(s, "false", 5) == 0) ||
      (n == 4 && std::memcmp(s, "null", 4) == 0)) {
    return true;
  }
  return json_number_text(s, n);
}

}  // namespace bv
