// The checks of R's strings made before a write starts, so that a string that cannot be written as
// UTF-8 text fails the write before any of it is written; and the character count of string columns.
#include "stream.h"

#include <R_ext/Riconv.h>

#ifndef _WIN32
#include <langinfo.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace bv {

native_charset session_charset() {
#ifdef _WIN32
  return NATIVE_OTHER;  // no nl_langinfo: iconv checks native strings
#else
  const char* set = nl_langinfo(CODESET);
  if (set == nullptr) return NATIVE_OTHER;
  if (std::strcmp(set, "UTF-8") == 0 || std::strcmp(set, "utf8") == 0) return NATIVE_UTF8;
  if (std::strcmp(set, "ISO-8859-1") == 0 || std::strcmp(set, "ISO8859-1") == 0) return NATIVE_SINGLE_BYTE_LATIN1;
  return NATIVE_OTHER;
#endif
}


namespace {

// Converts native text with iconv to find out whether it is valid in the session's character set.
struct native_checker {
  void* cd = nullptr;
  native_checker() = default;
  native_checker(const native_checker&) = delete;
  native_checker& operator=(const native_checker&) = delete;
  ~native_checker() {
    if (cd != nullptr) Riconv_close(cd);
  }
  bool valid(const char* s, std::size_t n) {
    if (cd == nullptr) {
      cd = Riconv_open("UTF-8", "");
      if (cd == reinterpret_cast<void*>(-1)) {
        cd = nullptr;
        return true;  // no converter: R's own translation decides
      }
    }
    Riconv(cd, nullptr, nullptr, nullptr, nullptr);
    char out[1024];
    const char* in = s;
    std::size_t left = n;
    while (left > 0) {
      char* next = out;
      std::size_t room = sizeof out;
      std::size_t done = Riconv(cd, &in, &left, &next, &room);
      if (done == static_cast<std::size_t>(-1) && errno != E2BIG) return false;
    }
    return true;
  }
};

struct string_checker {
  native_charset charset = session_charset();
  native_checker native;

  // Why `s` cannot be written as UTF-8 text, or nullptr when it can.
  const char* problem(SEXP s) {
    if (s == NA_STRING) return nullptr;
    const auto* bytes = reinterpret_cast<const unsigned char*>(R_CHAR(s));
    auto n = static_cast<std::size_t>(LENGTH(s));
    switch (Rf_getCharCE(s)) {
      case CE_UTF8: return valid_utf8(bytes, n) ? nullptr : "is not valid UTF-8 although marked as UTF-8";
      case CE_LATIN1: return nullptr;
      case CE_BYTES: return all_ascii(bytes, n) ? nullptr : "is marked as bytes, which have no text encoding";
      default: break;
    }
    if (all_ascii(bytes, n)) return nullptr;
    switch (charset) {
      case NATIVE_UTF8: return valid_utf8(bytes, n) ? nullptr : "is not valid UTF-8 (the session's encoding)";
      case NATIVE_SINGLE_BYTE_LATIN1: return nullptr;
      case NATIVE_OTHER: break;
    }
    return native.valid(R_CHAR(s), n) ? nullptr : "is not valid in the session's encoding";
  }
};

// How a string looks in a message: its bytes with those outside printable ASCII as \xNN, cut short.
void describe_bytes(SEXP s, char* text, std::size_t room) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(R_CHAR(s));
  std::size_t n = static_cast<std::size_t>(LENGTH(s)), k = 0;
  for (std::size_t i = 0; i < n && k + 8 < room; ++i) {
    if (bytes[i] >= 0x20 && bytes[i] < 0x7F && bytes[i] != '"' && bytes[i] != '\\') {
      text[k++] = static_cast<char>(bytes[i]);
    } else {
      k += static_cast<std::size_t>(std::snprintf(text + k, room - k, "\\x%02x", bytes[i]));
    }
    if (i + 1 < n && k + 8 >= room) {
      k += static_cast<std::size_t>(std::snprintf(text + k, room - k, "..."));
      break;
    }
  }
  text[k] = '\0';
}

[[noreturn]] void refuse_string(SEXP s, const char* why, const char* where) {
  char shown[200];
  describe_bytes(s, shown, sizeof shown);
  bv::fail("%s holds the string \"%s\", which %s; nothing was written. Give it its encoding "
           "(Encoding(x) <- \"latin1\") or convert it (iconv(x, from, \"UTF-8\"))", where, shown, why);
}

const char* name_at(SEXP names, R_xlen_t i) {
  if (TYPEOF(names) != STRSXP || i >= Rf_xlength(names) || STRING_ELT(names, i) == NA_STRING) return "";
  return R_CHAR(STRING_ELT(names, i));
}

}  // namespace

const char* data_column_name(SEXP columns, SEXP data, R_xlen_t j) {
  if (TYPEOF(columns) == VECSXP && j < Rf_xlength(columns)) {
    SEXP column = VECTOR_ELT(columns, j);
    SEXP names = Rf_getAttrib(column, R_NamesSymbol);
    for (R_xlen_t a = 0; a < Rf_xlength(column); ++a) {
      SEXP value = VECTOR_ELT(column, a);
      if (std::strcmp(name_at(names, a), "name") == 0 && TYPEOF(value) == STRSXP && Rf_xlength(value) > 0 &&
          STRING_ELT(value, 0) != NA_STRING) {
        return R_CHAR(STRING_ELT(value, 0));
      }
    }
  }
  return name_at(Rf_getAttrib(data, R_NamesSymbol), j);
}

namespace {

// Checks the names and the written (first) string of each member of a named list.
void check_list_strings(string_checker& check, SEXP list, const char* what) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  char where[600];
  for (R_xlen_t i = 0; i < Rf_xlength(list); ++i) {
    if (TYPEOF(names) == STRSXP) {
      SEXP name = STRING_ELT(names, i);
      if (const char* why = check.problem(name)) {
        std::snprintf(where, sizeof where, "The name of attribute %lld of %s", static_cast<long long>(i + 1), what);
        refuse_string(name, why, where);
      }
    }
    SEXP value = VECTOR_ELT(list, i);
    if (TYPEOF(value) == STRSXP && Rf_xlength(value) > 0) {
      if (const char* why = check.problem(STRING_ELT(value, 0))) {
        std::snprintf(where, sizeof where, "Attribute '%s' of %s", name_at(names, i), what);
        refuse_string(STRING_ELT(value, 0), why, where);
      }
    } else if (TYPEOF(value) == VECSXP) {
      std::snprintf(where, sizeof where, "attribute '%s' of %s", name_at(names, i), what);
      check_list_strings(check, value, where);
    }
  }
}

}  // namespace

// R keeps one string per distinct value, so a run of the same value is checked once.
void check_strings(SEXP meta, SEXP columns, SEXP data) {
  string_checker check;
  check_list_strings(check, meta, "the dataset");
  char where[600];
  for (R_xlen_t i = 0; i < Rf_xlength(columns); ++i) {
    std::snprintf(where, sizeof where, "column description %lld", static_cast<long long>(i + 1));
    check_list_strings(check, VECTOR_ELT(columns, i), where);
  }
  for (R_xlen_t j = 0; j < Rf_xlength(data); ++j) {
    SEXP column = VECTOR_ELT(data, j);
    bool factor = Rf_isFactor(column);
    SEXP strings = factor ? Rf_getAttrib(column, R_LevelsSymbol) : column;
    if (TYPEOF(strings) != STRSXP) continue;
    SEXP last = nullptr;
    const SEXP* elements = STRING_PTR_RO(strings);
    for (R_xlen_t r = 0, n = Rf_xlength(strings); r < n; ++r) {
      SEXP s = elements[r];
      if (s == last) continue;
      last = s;
      if (const char* why = check.problem(s)) {
        if (factor) {
          // the first row that holds the level, else the level itself
          const int* codes = INTEGER(column);
          R_xlen_t row = 0, rows = Rf_xlength(column);
          while (row < rows && codes[row] != r + 1) ++row;
          if (row < rows) {
            std::snprintf(where, sizeof where, "Column '%s', row %lld,", data_column_name(columns, data, j),
                          static_cast<long long>(row + 1));
          } else {
            std::snprintf(where, sizeof where, "Column '%s', level %lld,", data_column_name(columns, data, j),
                          static_cast<long long>(r + 1));
          }
        } else {
          std::snprintf(where, sizeof where, "Column '%s', row %lld,", data_column_name(columns, data, j),
                        static_cast<long long>(r + 1));
        }
        refuse_string(s, why, where);
      }
    }
  }
}


}  // namespace bv

namespace bv {

namespace {

// The characters of R string `s` (not NA), as nchar(type = "chars") counts them; strings that are
// not valid in their encoding are counted by their lead bytes (the writer refuses them later, naming
// the row). May call R (a translation): inside unwind_protect.
std::int64_t string_chars(SEXP s, native_charset charset) {
  const auto* bytes = reinterpret_cast<const unsigned char*>(R_CHAR(s));
  auto length = static_cast<std::size_t>(LENGTH(s));
  cetype_t ce = Rf_getCharCE(s);
  bool utf8 = ce == CE_UTF8 || (ce == CE_NATIVE && charset == NATIVE_UTF8);
  if (!utf8 && ce == CE_NATIVE && charset != NATIVE_SINGLE_BYTE_LATIN1 && !all_ascii(bytes, length)) {
    bytes = reinterpret_cast<const unsigned char*>(Rf_translateCharUTF8(s));
    length = std::strlen(reinterpret_cast<const char*>(bytes));
    utf8 = true;
  }
  if (!utf8) return static_cast<std::int64_t>(length);
  std::int64_t chars = 0;
  for (std::size_t k = 0; k < length; ++k) chars += (bytes[k] & 0xC0) != 0x80;
  return chars;
}

}  // namespace

}  // namespace bv

// The longest value of a character vector in characters (as nchar(type = "chars") counts them), 0
// when it has none; NA values are ignored.
extern "C" SEXP C_max_chars(SEXP x) {
  return bv::boundary([&] {
    if (TYPEOF(x) != STRSXP) bv::fail("`x` must be a character vector");
    bv::native_charset charset = bv::session_charset();
    R_xlen_t n = Rf_xlength(x);
    std::int64_t longest = 0;
    SEXP last = nullptr;
    bv::unwind_protect([&] {
      for (R_xlen_t i = 0; i < n; ++i) {
        SEXP s = STRING_ELT(x, i);
        if (s == last || s == NA_STRING) continue;
        last = s;
        // no more characters than bytes
        if (static_cast<std::int64_t>(LENGTH(s)) <= longest) continue;
        longest = std::max(longest, bv::string_chars(s, charset));
      }
    });
    return Rf_ScalarReal(static_cast<double>(longest));
  });
}

// The positions (1-based, doubles) of the values of a character vector longer than `limit`
// characters, counted as C_max_chars counts them; NA values are never longer.
extern "C" SEXP C_longer_than(SEXP x, SEXP limit) {
  return bv::boundary([&] {
    if (TYPEOF(x) != STRSXP) bv::fail("`x` must be a character vector");
    if (!Rf_isNumeric(limit) || Rf_xlength(limit) != 1 || ISNAN(Rf_asReal(limit))) {
      bv::fail("`limit` must be a number");
    }
    double most = Rf_asReal(limit);
    bv::native_charset charset = bv::session_charset();
    R_xlen_t n = Rf_xlength(x);
    std::vector<double> found;
    SEXP out = R_NilValue;
    bv::unwind_protect([&] {
      SEXP last = nullptr;
      bool last_long = false;
      for (R_xlen_t i = 0; i < n; ++i) {
        SEXP s = STRING_ELT(x, i);
        if (s == NA_STRING) continue;
        if (s != last) {
          last = s;
          // no more characters than bytes
          last_long = static_cast<double>(LENGTH(s)) > most && static_cast<double>(bv::string_chars(s, charset)) > most;
        }
        if (last_long) found.push_back(static_cast<double>(i + 1));
      }
      out = Rf_allocVector(REALSXP, static_cast<R_xlen_t>(found.size()));
      std::copy(found.begin(), found.end(), REAL(out));
    });
    return out;
  });
}

// NULL when `x` holds no infinity (it is no double vector, or its doubles are finite, NA or NaN),
// else the message that refuses the column `name`: the text the writer refuses it with.
extern "C" SEXP C_infinite_column(SEXP x, SEXP name) {
  return bv::boundary([&] {
    SEXP column = bv::string_arg(name, "name");
    if (TYPEOF(x) != REALSXP) return R_NilValue;
    const double* values = REAL(x);
    R_xlen_t n = Rf_xlength(x);
    R_xlen_t i = 0;
    while (i < n && !std::isinf(values[i])) ++i;
    if (i == n) return R_NilValue;
    SEXP out = R_NilValue;
    bv::unwind_protect([&] {
      std::string message = bv::infinite_message(Rf_translateCharUTF8(column));
      out = Rf_ScalarString(bv::utf8_string(message.data(), message.size()));
    });
    return out;
  });
}
