// The column model shared by every reader: a column kind per dataType, the column vectors, and the
// conversion of each cell into them.
#include "model_columns.h"
#include "base_huge_pages.h"
#include "model_values.h"

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace bv {

namespace {


// A slot of a column's string cache, from a hash of the bytes taken eight at a time.
inline std::size_t string_slot(const char* bytes, size_t length) {
  std::uint64_t h = 0x9E3779B97F4A7C15ull ^ length;
  size_t i = 0;
  for (; i + 8 <= length; i += 8) {
    std::uint64_t word;
    std::memcpy(&word, bytes + i, 8);
    h = (h ^ word) * 0xff51afd7ed558ccdull;
    h ^= h >> 29;
  }
  if (i < length) {
    std::uint64_t word = 0;
    for (int shift = 0; i < length; ++i, shift += 8) {
      word |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[i])) << shift;
    }
    h = (h ^ word) * 0xff51afd7ed558ccdull;
  }
  return static_cast<std::size_t>(h >> 40) % string_cache_slots;
}

inline bool holds(const cached_string& c, const char* bytes, size_t length) {
  return c.string != nullptr && c.length == length && std::memcmp(c.bytes, bytes, length) == 0;
}

// The R string of a character cell. A string of the cache with the same bytes is the very one
// Rf_mkCharLenCE would return: every string there was made here from UTF-8 bytes, so equal bytes
// mean an equal encoding mark.
inline SEXP string_cell(string_cache*& cache, const char* bytes, size_t length) {
  if (cache == nullptr) {
    cache = reinterpret_cast<string_cache*>(R_alloc(1, sizeof(string_cache)));
    std::memset(cache, 0, sizeof(string_cache));
  }
  if (holds(cache->last, bytes, length)) return cache->last.string;
  cached_string& slot = cache->recent[string_slot(bytes, length)];
  if (!holds(slot, bytes, length)) {
    SEXP made = utf8_string(bytes, length);
    slot = cached_string{made, R_CHAR(made), length};
  }
  cache->last = slot;
  return slot.string;
}

inline bool key_is(yyjson_val* str, const char* text) { return yyjson_equals_str(str, text); }

// The significant digits of a standard decimal (no leading or trailing zeros, at most 40 kept: more
// than any double needs) and the power of ten of the first one. Returns the number of digits found.
int significant_digits(const char* text, size_t length, char* digits, long* power) {
  size_t i = 0;
  if (i < length && (text[i] == '-' || text[i] == '+')) ++i;
  int n = 0;
  long before_point = 0;  // digits of the integer part from the first significant one
  long leading = 0;       // zeros after the point before the first significant digit
  bool point = false, started = false;
  for (; i < length; ++i) {
    char c = text[i];
    if (c == '.') {
      point = true;
      continue;
    }
    if (c < '0' || c > '9') break;
    if (!started && c == '0') {
      if (point) ++leading;
      continue;
    }
    started = true;
    if (!point) ++before_point;
    if (n < 40) digits[n++] = c;
  }
  long exponent = 0;
  if (i < length && (text[i] == 'e' || text[i] == 'E')) exponent = std::strtol(text + i + 1, nullptr, 10);
  while (n > 0 && digits[n - 1] == '0') --n;
  *power = (before_point > 0 ? before_point - 1 : -leading - 1) + exponent;
  return n;
}

}  // namespace

bool standard_decimal(const char* text, size_t length) {
  size_t i = 0;
  if (i < length && (text[i] == '-' || text[i] == '+')) ++i;
  bool any = false, point = false;
  for (; i < length; ++i) {
    if (text[i] >= '0' && text[i] <= '9') {
      any = true;
    } else if (text[i] == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!any) return false;
  if (i < length && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < length && (text[i] == '-' || text[i] == '+')) ++i;
    size_t digits = i;
    while (i < length && text[i] >= '0' && text[i] <= '9') ++i;
    if (i == digits) return false;
  }
  return i == length;
}

bool decimal_given_back(const char* text, size_t length, double value) {
  // up to 15 characters hold at most 15 significant digits, which every double gives back
  if (length <= 15) return true;
  char digits[40], back_digits[40], back[64];
  long power = 0, back_power = 0;
  int n = significant_digits(text, length, digits, &power);
  // up to 15 significant digits every double gives its decimal back
  if (n <= 15) return true;
  int back_length = format_decimal(value, back);
  int m = significant_digits(back, static_cast<size_t>(back_length), back_digits, &back_power);
  return n == m && power == back_power && std::memcmp(digits, back_digits, static_cast<size_t>(n)) == 0;
}

column_kind column_kind_of(yyjson_val* column) {
  yyjson_val* type = yyjson_obj_get(column, "dataType");
  if (!yyjson_is_str(type)) return COL_STRING;
  if (key_is(type, "integer")) return COL_INTEGER;
  if (key_is(type, "float") || key_is(type, "double")) return COL_DOUBLE;
  if (key_is(type, "boolean")) return COL_BOOLEAN;
  if (key_is(type, "decimal")) {
    return key_is(yyjson_obj_get(column, "targetDataType"), "decimal") ? COL_DECIMAL : COL_STRING;
  }
  return COL_STRING;
}

namespace {

SEXPTYPE vector_type(column_kind kind) {
  switch (kind) {
    case COL_INTEGER: return INTSXP;
    case COL_INT64:
    case COL_WIDENED:
    case COL_DECIMAL:
    case COL_DOUBLE: return REALSXP;
    case COL_BOOLEAN: return LGLSXP;
    case COL_CELL_TEXT:
    case COL_STRING: break;
  }
  return STRSXP;
}


// Decimal strings as written in practice ("12.50", "-0.004", "7"): an optional sign, digits with at
// most one point, then nothing but spaces and tabs. When the digits fit 2^53 and at most 22 follow the
// point, digits / 10^scale is one correctly rounded division of two exact doubles, the value strtod
// returns. Anything else (leading blanks, exponents, long digit strings, hexadecimal, inf, other
// trailing text) is left to strtod.
inline bool plain_decimal(const char* text, size_t length, double* out) {
  const std::uint64_t limit = std::uint64_t{1} << 53;
  size_t i = 0;
  bool negative = false;
  if (i < length && (text[i] == '-' || text[i] == '+')) negative = text[i++] == '-';
  std::uint64_t digits = 0;
  bool any = false;
  int scale = 0;
  bool point = false;
  for (; i < length; ++i) {
    char c = text[i];
    if (c >= '0' && c <= '9') {
      digits = digits * 10 + static_cast<std::uint64_t>(c - '0');
      if (digits > limit) return false;
      any = true;
      scale += point;
    } else if (c == '.' && !point) {
      point = true;
    } else {
      break;
    }
  }
  if (!any || scale > 22) return false;
  while (i < length && (text[i] == ' ' || text[i] == '\t')) ++i;
  if (i != length) return false;
  double value = static_cast<double>(digits) / exact_powers_of_ten[scale];
  *out = negative ? -value : value;
  return true;
}

// The decimal rule: strtod, then only spaces and tabs may follow the number.
double parse_decimal(yyjson_val* value, read_warnings* warnings) {
  size_t length = yyjson_get_len(value);
  if (length == 0) return NA_REAL;
  const char* text = yyjson_get_str(value);  // yyjson keeps strings zero-terminated
  double plain;
  if (plain_decimal(text, length, &plain)) return plain;
  char* end = nullptr;
  double parsed = std::strtod(text, &end);
  if (end == text) {
    ++warnings->bad_decimal;
    return NA_REAL;
  }
  const char* stop = text + length;
  while (end < stop && (*end == ' ' || *end == '\t')) ++end;
  if (end < stop) ++warnings->bad_decimal;
  return parsed;
}

// A value whose JSON type its column cannot take.
template <bool Engine>
inline void mismatch(read_warnings* warnings, row_hooks* hooks, R_xlen_t file_column, yyjson_val* value) {
  ++warnings->type_mismatch;
  if constexpr (Engine) hooks->problem(P_TYPE_MISMATCH, file_column, value);
  (void)hooks, (void)file_column, (void)value;
}

template <bool Engine>
inline void store_cell(yyjson_val* value, const column_table& table, R_xlen_t column, column_kind kind,
                       R_xlen_t row, read_warnings* warnings, row_hooks* hooks, R_xlen_t file_column) {
  SEXP vector = table.vectors[column];
  yyjson_type type = yyjson_get_type(value);
  switch (kind) {
    case COL_STRING: {
      SEXP cell = NA_STRING;
      if (type == YYJSON_TYPE_STR) {
        cell = string_cell(table.strings[column], yyjson_get_str(value), yyjson_get_len(value));
      } else if (type == YYJSON_TYPE_NUM) {
        char text[64];
        if constexpr (Engine) {
          // the number as the file has it: its own bytes where the line keeps them, else integers
          // digit for digit and reals in their shortest form (0.1, not 0.10000000000000001)
          const char* own = nullptr;
          size_t own_length = 0;
          if (hooks->cell_text(file_column, &own, &own_length)) {
            cell = utf8_string(own, own_length);
          } else if (yyjson_is_uint(value)) {
            std::snprintf(text, sizeof text, "%llu", static_cast<unsigned long long>(yyjson_get_uint(value)));
          } else if (yyjson_is_sint(value)) {
            std::snprintf(text, sizeof text, "%lld", static_cast<long long>(yyjson_get_sint(value)));
          } else {
            text[format_decimal(yyjson_get_num(value), text)] = '\0';
          }
          if (cell == NA_STRING) cell = Rf_mkChar(text);
        } else {
          std::snprintf(text, sizeof text, "%.17g", yyjson_get_num(value));
          cell = Rf_mkChar(text);
        }
        if constexpr (Engine) hooks->problem(P_NUMBER_IN_STRING, file_column, value);
      } else if (type == YYJSON_TYPE_BOOL) {
        cell = Rf_mkChar(yyjson_get_bool(value) ? "true" : "false");
        if constexpr (Engine) hooks->problem(P_BOOL_IN_STRING, file_column, value);
      } else if (type != YYJSON_TYPE_NULL) {
        mismatch<Engine>(warnings, hooks, file_column, value);
      }
      SET_STRING_ELT(vector, row, cell);
      return;
    }
    case COL_INTEGER: {
      int cell = NA_INTEGER;
      if (type == YYJSON_TYPE_NUM) {
        double x = yyjson_get_num(value);
        if (x > int_max || x < -int_max) {
          if constexpr (Engine) return hooks->integer_escape(column, row, file_column, value);
          ++warnings->int_overflow;
        } else {
          cell = static_cast<int>(x);
          if (static_cast<double>(cell) != x) {
            if constexpr (Engine) return hooks->integer_escape(column, row, file_column, value);
            ++warnings->int_truncated;
          }
        }
      } else if (type != YYJSON_TYPE_NULL) {
        mismatch<Engine>(warnings, hooks, file_column, value);
      }
      static_cast<int*>(table.cells[column])[row] = cell;
      return;
    }
    case COL_INT64: {
      std::int64_t cell = INT64_MIN;  // bit64's NA
      if (type == YYJSON_TYPE_NUM) {
        if (yyjson_is_sint(value) && yyjson_get_sint(value) != INT64_MIN) {
          cell = yyjson_get_sint(value);
        } else if (yyjson_is_uint(value) && yyjson_get_uint(value) <= static_cast<std::uint64_t>(INT64_MAX)) {
          cell = static_cast<std::int64_t>(yyjson_get_uint(value));
        } else {
          double x = yyjson_get_num(value);
          if (x == std::trunc(x) && std::fabs(x) < 9.2e18) {
            cell = static_cast<std::int64_t>(x);
          } else {
            if constexpr (Engine) return hooks->integer_escape(column, row, file_column, value);
          }
        }
      } else if (type != YYJSON_TYPE_NULL) {
        mismatch<Engine>(warnings, hooks, file_column, value);
      }
      std::memcpy(static_cast<double*>(table.cells[column]) + row, &cell, sizeof cell);
      return;
    }
    case COL_DECIMAL: {
      double cell = NA_REAL;
      if (type == YYJSON_TYPE_STR) {
        long long before = warnings->bad_decimal;
        cell = parse_decimal(value, warnings);
        if constexpr (Engine) {
          const char* text = yyjson_get_str(value);
          size_t length = yyjson_get_len(value);
          // a plain read takes only what the standard spells, and never an infinity: anything else
          // ("1e999", "inf", "0x1A", "1.5abc") is NA, not another number. Validation reads the
          // values as before and records the spelling.
          bool odd = length != 0 && !standard_decimal(text, length);
          if (warnings->bad_decimal == before && length != 0 && !hooks->spelling && (odd || !std::isfinite(cell))) {
            ++warnings->bad_decimal;
          }
          if (warnings->bad_decimal != before) cell = NA_REAL;
          if (length == 0) {
            hooks->problem(P_EMPTY_DECIMAL, file_column, value);
          } else if (warnings->bad_decimal != before) {
            hooks->problem(P_BAD_DECIMAL, file_column, value);
          } else if (hooks->spelling && odd) {
            hooks->problem(P_ODD_DECIMAL, file_column, value);
          } else if (!hooks->spelling && length != 0 && !decimal_given_back(text, length, cell)) {
            hooks->problem(P_INEXACT_DECIMAL, file_column, value);
          }
        }
        (void)before;
      } else if (type == YYJSON_TYPE_NUM) {
        cell = yyjson_get_num(value);
        if constexpr (Engine) {
          if (hooks->spelling) hooks->problem(P_NUMBER_IN_DECIMAL, file_column, value);
        }
      } else if (type != YYJSON_TYPE_NULL) {
        mismatch<Engine>(warnings, hooks, file_column, value);
      }
      static_cast<double*>(table.cells[column])[row] = cell;
      return;
    }
    case COL_DOUBLE: {
      double cell = NA_REAL;
      if (type == YYJSON_TYPE_NUM) {
        cell = yyjson_get_num(value);
      } else if (type != YYJSON_TYPE_NULL) {
        mismatch<Engine>(warnings, hooks, file_column, value);
      }
      static_cast<double*>(table.cells[column])[row] = cell;
      return;
    }
    case COL_WIDENED: {
      double cell = NA_REAL;
      if (type == YYJSON_TYPE_NUM) {
        cell = yyjson_get_num(value);
        // still counted, so that the warning gives every value an integer column could not hold
        if constexpr (Engine) {
          if (cell != std::trunc(cell) || cell > int_max || cell < -int_max) {
            hooks->integer_escape(column, row, file_column, value);
            return;
          }
        }
      } else if (type != YYJSON_TYPE_NULL) {
        mismatch<Engine>(warnings, hooks, file_column, value);
      }
      static_cast<double*>(table.cells[column])[row] = cell;
      return;
    }
    case COL_BOOLEAN: {
      int cell = NA_LOGICAL;
      if (type == YYJSON_TYPE_BOOL) {
        cell = yyjson_get_bool(value) ? TRUE : FALSE;
      } else if (type != YYJSON_TYPE_NULL) {
        mismatch<Engine>(warnings, hooks, file_column, value);
      }
      static_cast<int*>(table.cells[column])[row] = cell;
      return;
    }
    case COL_CELL_TEXT: {
      SEXP cell = NA_STRING;
      if constexpr (Engine) {
        if (type != YYJSON_TYPE_NULL) {
          // the value's own bytes where the row's text is at hand; else (a document parsed whole)
          // the value written anew, which is valid JSON of the same value
          const char* own = nullptr;
          size_t own_length = 0;
          if (hooks->cell_text(file_column, &own, &own_length)) {
            cell = utf8_string(own, own_length);
          } else {
            size_t written = 0;
            std::unique_ptr<char, void (*)(void*)> made(yyjson_val_write(value, 0, &written), std::free);
            if (!made) bv::fail("out of memory writing a value's text");
            cell = utf8_string(made.get(), written);
          }
          // kept as it is, and told as a number column tells it
          if (type != YYJSON_TYPE_NUM) mismatch<Engine>(warnings, hooks, file_column, value);
        }
      }
      SET_STRING_ELT(vector, row, cell);
      return;
    }
  }
}

void store_na(const column_table& table, R_xlen_t column, column_kind kind, R_xlen_t row) {
  switch (kind) {
    case COL_CELL_TEXT:
    case COL_STRING: SET_STRING_ELT(table.vectors[column], row, NA_STRING); return;
    case COL_INTEGER: static_cast<int*>(table.cells[column])[row] = NA_INTEGER; return;
    case COL_DECIMAL:
    case COL_WIDENED:
    case COL_DOUBLE: static_cast<double*>(table.cells[column])[row] = NA_REAL; return;
    case COL_BOOLEAN: static_cast<int*>(table.cells[column])[row] = NA_LOGICAL; return;
    case COL_INT64: {
      std::int64_t na = INT64_MIN;
      std::memcpy(static_cast<double*>(table.cells[column]) + row, &na, sizeof na);
      return;
    }
  }
}

// The row loop of every reader. The specified readers keep every column and only count problems;
// the engine (Engine = true) maps each column of the file to its vector or skips it, and records
// problems, extra values and integer cells R's integer cannot hold through `hooks`.
template <bool Engine>
inline void store_row_impl(yyjson_val* row, const column_table& table, const column_kind* kinds, R_xlen_t ncols,
                           R_xlen_t row_index, read_warnings* warnings, row_hooks* hooks) {
  R_xlen_t j = 0;
  if (row != nullptr) {
    size_t idx, max;
    yyjson_val* value;
    yyjson_arr_foreach(row, idx, max, value) {
      if (j == ncols) {
        if constexpr (Engine) hooks->problem(P_EXTRA_VALUES, -1, row);
        break;
      }
      R_xlen_t t = j;
      R_xlen_t at = row_index;
      if constexpr (Engine) {
        t = hooks->target[j];
        if (t < 0) {
          ++j;
          continue;
        }
        if (hooks->check_only != nullptr && hooks->check_only[t]) at = 0;
      }
      store_cell<Engine>(value, table, t, kinds[t], at, warnings, hooks, j);
      ++j;
    }
  }
  if (j < ncols) {
    ++warnings->short_rows;
    if constexpr (Engine) hooks->problem(P_SHORT_ROW, j, row);
    for (; j < ncols; ++j) {
      R_xlen_t t = j;
      if constexpr (Engine) {
        t = hooks->target[j];
        // a column whose cells are only checked has nothing to check in a missing one
        if (t < 0 || (hooks->check_only != nullptr && hooks->check_only[t])) continue;
      }
      store_na(table, t, kinds[t], row_index);
    }
  }
}

}  // namespace

SEXP column_vector(column_kind kind, R_xlen_t n) {
  SEXP vector = Rf_allocVector(vector_type(kind), n);
  // R leaves numeric vectors unfilled (character ones it fills itself): their first touch is ours.
  if (TYPEOF(vector) != STRSXP) {
    size_t width = TYPEOF(vector) == REALSXP ? sizeof(double) : sizeof(int);
    bv::advise_huge_pages(vector_cells(vector), static_cast<size_t>(n) * width);
  }
  if (kind == COL_INT64) {
    Rf_protect(vector);
    Rf_setAttrib(vector, R_ClassSymbol, Rf_mkString("integer64"));
    Rf_unprotect(1);
  }
  return vector;
}

SEXP make_column_vectors(yyjson_val* columns, R_xlen_t ncols, R_xlen_t nrows, column_kind* kinds) {
  SEXP list = Rf_protect(Rf_allocVector(VECSXP, ncols));
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, ncols));
  R_xlen_t i = 0;
  size_t idx, max;
  yyjson_val* column;
  yyjson_arr_foreach(columns, idx, max, column) {
    kinds[i] = column_kind_of(column);
    SET_VECTOR_ELT(list, i, column_vector(kinds[i], nrows));
    yyjson_val* name = yyjson_obj_get(column, "name");
    if (!yyjson_is_str(name)) bv::fail("Column %d in `columns` has no `name`", static_cast<int>(i + 1));
    SET_STRING_ELT(names, i, utf8_string(yyjson_get_str(name), yyjson_get_len(name)));
    ++i;
  }
  Rf_setAttrib(list, R_NamesSymbol, names);
  Rf_unprotect(2);
  return list;
}

void store_row(yyjson_val* row, const column_table& table, const column_kind* kinds, R_xlen_t ncols,
               R_xlen_t row_index, read_warnings* warnings) {
  store_row_impl<false>(row, table, kinds, ncols, row_index, warnings, nullptr);
}

void store_row_hooked(yyjson_val* row, const column_table& table, const column_kind* kinds, R_xlen_t ncols,
                      R_xlen_t row_index, read_warnings* warnings, row_hooks* hooks) {
  store_row_impl<true>(row, table, kinds, ncols, row_index, warnings, hooks);
}

void emit_read_warnings(const read_warnings& w, warning_list& out) {
  if (w.type_mismatch != 0) {
    out.add("%lld value(s) did not match the declared column dataType and were set to NA",
               w.type_mismatch);
  }
  if (w.bad_decimal != 0) out.add("%lld decimal value(s) could not be parsed as numbers", w.bad_decimal);
  if (w.int_overflow != 0) {
    out.add("%lld integer value(s) exceeded R's integer range and were set to NA", w.int_overflow);
  }
  if (w.short_rows != 0) out.add("%lld row(s) had fewer values than there are columns", w.short_rows);
  if (w.int_truncated != 0) {
    out.add("%lld integer value(s) had a fractional part and were truncated", w.int_truncated);
  }
}

}  // namespace bv
