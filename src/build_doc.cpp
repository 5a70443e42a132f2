// The output document builder: R objects of one dataset into one yyjson mutable document.
#include "writer.h"
#include "huge_pages.h"

#include <cmath>
#include <cstring>

namespace bv {

namespace {

// The document may reference R's string bytes: it is only valid during the call that built it.

[[noreturn]] void out_of_memory() { bv::fail("Out of memory building JSON"); }

inline yyjson_mut_val* checked(yyjson_mut_val* value) {
  if (value == nullptr) out_of_memory();
  return value;
}

inline void add_member(yyjson_mut_doc* doc, yyjson_mut_val* object, const char* key, yyjson_mut_val* value) {
  if (!yyjson_mut_obj_add_val(doc, object, key, value)) out_of_memory();
}

inline void append(yyjson_mut_val* array, yyjson_mut_val* value) {
  // Only fails for a missing value, which `checked` has already refused.
  yyjson_mut_arr_append(array, value);
}

inline const char* key_of(SEXP names, R_xlen_t i) { return Rf_translateCharUTF8(STRING_ELT(names, i)); }

// One JSON string (or null for NA) from one R string; bytes already in UTF-8 are referenced, not copied.
yyjson_mut_val* make_json_string(yyjson_mut_doc* doc, SEXP s) {
  if (s == NA_STRING) return checked(yyjson_mut_null(doc));
  const char* utf8 = Rf_translateCharUTF8(s);
  if (utf8 == R_CHAR(s)) return checked(yyjson_mut_strn(doc, utf8, static_cast<size_t>(LENGTH(s))));
  return checked(yyjson_mut_strncpy(doc, utf8, std::strlen(utf8)));
}

// One JSON value from the first element of `x`, or nullptr when the member is to be left out.
// Integral doubles below 9e15 in magnitude become JSON integers, so `records = 3` is written as 3.
yyjson_mut_val* make_json_scalar(yyjson_mut_doc* doc, SEXP x) {
  if (x == R_NilValue || Rf_xlength(x) == 0) return nullptr;
  switch (TYPEOF(x)) {
    case LGLSXP: {
      int v = LOGICAL(x)[0];
      return checked(v == NA_LOGICAL ? yyjson_mut_null(doc) : yyjson_mut_bool(doc, v != 0));
    }
    case INTSXP: {
      int v = INTEGER(x)[0];
      return checked(v == NA_INTEGER ? yyjson_mut_null(doc) : yyjson_mut_sint(doc, v));
    }
    case REALSXP: {
      double v = REAL(x)[0];
      if (ISNAN(v)) return checked(yyjson_mut_null(doc));
      if (std::floor(v) == v && std::fabs(v) < 9e15) {
        return checked(yyjson_mut_sint(doc, static_cast<std::int64_t>(v)));
      }
      return checked(yyjson_mut_real(doc, v));
    }
    case STRSXP: return make_json_string(doc, STRING_ELT(x, 0));
    default: return nullptr;
  }
}


// What "%.15g" prints for v, when v is the double nearest to a decimal d = m / 10^k with m < 10^15
// (at most 15 significant digits) and d >= 1e-4 (no exponent): d itself, with no trailing zeros. Then
// strtod reads d back as v, so precision 15 is the one the general rounds below would choose. m / 10^k
// is one correctly rounded division of two exact doubles, which is how v is known to be nearest to d;
// the smallest such k gives d without trailing zeros. Returns the length written, or 0 to leave v to
// the general rounds (values that need 16 or 17 digits, an exponent, infinities).
int short_decimal(double v, char* text) {
  int n = 0;
  if (v == 0) {
    if (std::signbit(v)) text[n++] = '-';
    text[n++] = '0';
    return n;
  }
  if (!std::isfinite(v)) return 0;
  double a = std::fabs(v);
  for (int k = 0; k <= 15; ++k) {
    double scaled = a * exact_powers_of_ten[k];
    if (scaled >= 1e15) return 0;
    double m = std::nearbyint(scaled);
    if (m / exact_powers_of_ten[k] != a) continue;
    if (k >= 4 && m < exact_powers_of_ten[k - 4]) return 0;
    char reversed[20];
    int count = 0;
    for (auto digits = static_cast<std::uint64_t>(m); digits != 0 || count == 0; digits /= 10) {
      reversed[count++] = static_cast<char>('0' + digits % 10);
    }
    if (v < 0) text[n++] = '-';
    if (count <= k) {
      text[n++] = '0';
      text[n++] = '.';
      for (int i = count; i < k; ++i) text[n++] = '0';
      for (int i = count - 1; i >= 0; --i) text[n++] = reversed[i];
    } else {
      for (int i = count - 1; i >= k; --i) text[n++] = reversed[i];
      if (k > 0) text[n++] = '.';
      for (int i = k - 1; i >= 0; --i) text[n++] = reversed[i];
    }
    return n;
  }
  return 0;
}

// The shortest of precisions 15, 16 and 17 that reads back as the same double.
yyjson_mut_val* make_decimal_string(yyjson_mut_doc* doc, double v) {
  char text[64];
  int length = short_decimal(v, text);
  if (length > 0) return checked(yyjson_mut_strncpy(doc, text, static_cast<size_t>(length)));
  for (int precision = 15; precision <= 17; ++precision) {
    length = std::snprintf(text, sizeof text, "%.*g", precision, v);
    if (precision == 17 || std::strtod(text, nullptr) == v) break;
  }
  return checked(yyjson_mut_strncpy(doc, text, static_cast<size_t>(length)));
}

// How the cells of one data column are written.
enum cell_kind { CELL_FACTOR, CELL_LOGICAL, CELL_INTEGER, CELL_REAL, CELL_DECIMAL, CELL_STRING, CELL_NULL };

struct column_source {
  cell_kind kind;
  SEXP vector;
  const int* ints;       // factor codes, logicals, integers
  const double* reals;   // doubles
  SEXP levels;           // factor levels (character)
  R_xlen_t n_levels;
  // The R string this column wrote last and the UTF-8 bytes its JSON string holds (R's own, or the
  // document's copy): R keeps one string per distinct value, so a repeated value is found here and
  // not translated again.
  SEXP last;
  const char* last_bytes;
  size_t last_length;
};

yyjson_mut_val* make_cell_string(yyjson_mut_doc* doc, column_source& col, SEXP s) {
  if (s == NA_STRING) return checked(yyjson_mut_null(doc));
  if (s == col.last) return checked(yyjson_mut_strn(doc, col.last_bytes, col.last_length));
  yyjson_mut_val* value = make_json_string(doc, s);
  col.last = s;
  col.last_bytes = yyjson_mut_get_str(value);
  col.last_length = yyjson_mut_get_len(value);
  return value;
}

yyjson_mut_val* make_cell(yyjson_mut_doc* doc, column_source& col, R_xlen_t r) {
  switch (col.kind) {
    case CELL_FACTOR: {
      int code = col.ints[r];
      if (code != NA_INTEGER && code >= 1 && code <= col.n_levels) {
        return make_cell_string(doc, col, STRING_ELT(col.levels, code - 1));
      }
      return checked(yyjson_mut_null(doc));
    }
    case CELL_LOGICAL: {
      int v = col.ints[r];
      return checked(v == NA_LOGICAL ? yyjson_mut_null(doc) : yyjson_mut_bool(doc, v != 0));
    }
    case CELL_INTEGER: {
      int v = col.ints[r];
      return checked(v == NA_INTEGER ? yyjson_mut_null(doc) : yyjson_mut_sint(doc, v));
    }
    case CELL_REAL: {
      double v = col.reals[r];
      return checked(ISNAN(v) ? yyjson_mut_null(doc) : yyjson_mut_real(doc, v));
    }
    case CELL_DECIMAL: {
      double v = col.reals[r];
      return ISNAN(v) ? checked(yyjson_mut_null(doc)) : make_decimal_string(doc, v);
    }
    case CELL_STRING: return make_cell_string(doc, col, STRING_ELT(col.vector, r));
    case CELL_NULL: break;
  }
  return checked(yyjson_mut_null(doc));
}

// ---- input checks, made before anything is built -------------------------------------------------

const char* column_label(SEXP names, R_xlen_t j) {
  if (TYPEOF(names) != STRSXP || j >= Rf_xlength(names) || STRING_ELT(names, j) == NA_STRING) return "";
  return R_CHAR(STRING_ELT(names, j));
}

bool is_named_list(SEXP x) {
  if (x == R_NilValue) return true;
  if (TYPEOF(x) != VECSXP) return false;
  if (Rf_xlength(x) == 0) return true;
  SEXP names = Rf_getAttrib(x, R_NamesSymbol);
  return TYPEOF(names) == STRSXP && Rf_xlength(names) == Rf_xlength(x);
}

void check_inputs(SEXP meta, SEXP columns, SEXP data, SEXP decimal) {
  if (!is_named_list(meta)) bv::fail("`meta` must be a named list");
  if (columns != R_NilValue && TYPEOF(columns) != VECSXP) bv::fail("`columns` must be a list of named lists");
  for (R_xlen_t i = 0; i < Rf_xlength(columns); ++i) {
    SEXP column = VECTOR_ELT(columns, i);
    if (column == R_NilValue || !is_named_list(column)) {
      bv::fail("Column description %lld in `columns` must be a named list", static_cast<long long>(i + 1));
    }
  }
  if (data != R_NilValue && TYPEOF(data) != VECSXP) bv::fail("`data` must be a list of column vectors");
  R_xlen_t ncols = Rf_xlength(data);
  if (TYPEOF(decimal) != LGLSXP) {
    bv::fail("`decimal` must be a logical vector with one flag per data column, not %s",
             Rf_type2char(TYPEOF(decimal)));
  }
  SEXP names = Rf_getAttrib(data, R_NamesSymbol);
  R_xlen_t flags = Rf_xlength(decimal);
  if (flags < ncols) {
    bv::fail("`decimal` has no flag for column %lld ('%s') of `data`; it needs one per data column",
             static_cast<long long>(flags + 1), column_label(names, flags));
  }
  if (flags > ncols) {
    bv::fail("`decimal` has %lld flags for %lld data column(s); it needs one per data column",
             static_cast<long long>(flags), static_cast<long long>(ncols));
  }
  if (ncols == 0) return;
  R_xlen_t nrows = Rf_xlength(VECTOR_ELT(data, 0));
  for (R_xlen_t j = 0; j < ncols; ++j) {
    SEXP column = VECTOR_ELT(data, j);
    R_xlen_t length = Rf_xlength(column);
    if (length < nrows) {
      bv::fail("Column %lld ('%s') of `data` has %lld value(s), fewer than the %lld rows of the first column",
               static_cast<long long>(j + 1), column_label(names, j), static_cast<long long>(length),
               static_cast<long long>(nrows));
    }
    if (Rf_isFactor(column)) {
      SEXP levels = Rf_getAttrib(column, R_LevelsSymbol);
      if (levels != R_NilValue && TYPEOF(levels) != STRSXP) {
        bv::fail("Column %lld ('%s') of `data` is a factor whose levels are not character",
                 static_cast<long long>(j + 1), column_label(names, j));
      }
    }
  }
}

// Attributes a column description leaves out: empty ones, and NA strings or integers (unknown values
// such as `length` or `keySequence` stay absent rather than becoming null).
bool skipped_attribute(SEXP value) {
  if (value == R_NilValue || Rf_xlength(value) == 0) return true;
  if (TYPEOF(value) == STRSXP) return STRING_ELT(value, 0) == NA_STRING;
  if (TYPEOF(value) == INTSXP) return INTEGER(value)[0] == NA_INTEGER;
  return false;
}

void add_meta(yyjson_mut_doc* doc, yyjson_mut_val* root, SEXP meta) {
  R_xlen_t n = Rf_xlength(meta);
  if (n == 0) return;
  SEXP names = Rf_getAttrib(meta, R_NamesSymbol);
  for (R_xlen_t i = 0; i < n; ++i) {
    SEXP element = VECTOR_ELT(meta, i);
    const char* key = key_of(names, i);
    if (TYPEOF(element) != VECSXP) {
      yyjson_mut_val* value = make_json_scalar(doc, element);
      if (value != nullptr) add_member(doc, root, key, value);
      continue;
    }
    SEXP inner_names = Rf_getAttrib(element, R_NamesSymbol);
    if (inner_names == R_NilValue) continue;
    // Nesting stops at one level (as for sourceSystem's name and version): make_json_scalar gives
    // no value for a list.
    yyjson_mut_val* object = checked(yyjson_mut_obj(doc));
    for (R_xlen_t j = 0; j < Rf_xlength(element); ++j) {
      yyjson_mut_val* value = make_json_scalar(doc, VECTOR_ELT(element, j));
      if (value != nullptr) add_member(doc, object, key_of(inner_names, j), value);
    }
    add_member(doc, root, key, object);
  }
}

yyjson_mut_val* make_columns(yyjson_mut_doc* doc, SEXP columns) {
  yyjson_mut_val* array = checked(yyjson_mut_arr(doc));
  for (R_xlen_t i = 0; i < Rf_xlength(columns); ++i) {
    SEXP column = VECTOR_ELT(columns, i);
    SEXP names = Rf_getAttrib(column, R_NamesSymbol);
    yyjson_mut_val* object = checked(yyjson_mut_obj(doc));
    for (R_xlen_t a = 0; a < Rf_xlength(column); ++a) {
      SEXP value = VECTOR_ELT(column, a);
      if (skipped_attribute(value)) continue;
      yyjson_mut_val* json = make_json_scalar(doc, value);
      if (json != nullptr) add_member(doc, object, key_of(names, a), json);
    }
    append(array, object);
  }
  return array;
}

column_source source_of(SEXP column, int decimal_flag) {
  column_source col{CELL_NULL, column, nullptr, nullptr, R_NilValue, 0, nullptr, nullptr, 0};
  if (Rf_isFactor(column)) {
    SEXP levels = Rf_getAttrib(column, R_LevelsSymbol);
    if (levels != R_NilValue) {
      col.kind = CELL_FACTOR;
      col.ints = INTEGER(column);
      col.levels = levels;
      col.n_levels = Rf_xlength(levels);
      return col;
    }
  }
  switch (TYPEOF(column)) {
    case LGLSXP: col.kind = CELL_LOGICAL; col.ints = LOGICAL(column); break;
    case INTSXP: col.kind = CELL_INTEGER; col.ints = INTEGER(column); break;
    case REALSXP:
      col.kind = decimal_flag == TRUE ? CELL_DECIMAL : CELL_REAL;
      col.reals = REAL(column);
      break;
    case STRSXP: col.kind = CELL_STRING; break;
    default: break;
  }
  return col;
}

}  // namespace

void build_dataset_doc(SEXP meta, SEXP columns, SEXP data, SEXP decimal, build_mode mode,
                       bv::mut_doc_ptr& doc, yyjson_mut_val** out_root, yyjson_mut_val** out_rows) {
  check_inputs(meta, columns, data, decimal);
  R_xlen_t ncols = Rf_xlength(data);
  R_xlen_t nrows = ncols >= 1 ? Rf_xlength(VECTOR_ELT(data, 0)) : 0;

  // One value per cell: the document is the largest block a write fills.
  doc.reset(yyjson_mut_doc_new(bv::huge_page_alc()));
  if (!doc) bv::fail("Could not allocate a JSON document");
  yyjson_mut_doc* d = doc.get();
  yyjson_mut_val* root = checked(yyjson_mut_obj(d));
  yyjson_mut_doc_set_root(d, root);
  yyjson_mut_val* rows = nullptr;

  // One protected region for the whole build: R may refuse a translation (bytes-encoded strings) or
  // an allocation, and the document must still be released.
  bv::unwind_protect([&] {
    add_meta(d, root, meta);
    add_member(d, root, "columns", make_columns(d, columns));

    const int* flags = LOGICAL(decimal);
    auto* sources = reinterpret_cast<column_source*>(R_alloc(static_cast<size_t>(ncols) + 1, sizeof(column_source)));
    for (R_xlen_t j = 0; j < ncols; ++j) sources[j] = source_of(VECTOR_ELT(data, j), flags[j]);

    rows = checked(yyjson_mut_arr(d));
    for (R_xlen_t r = 0; r < nrows; ++r) {
      yyjson_mut_val* row = checked(yyjson_mut_arr(d));
      for (R_xlen_t j = 0; j < ncols; ++j) append(row, make_cell(d, sources[j], r));
      append(rows, row);
    }
    if (mode == ROWS_ATTACHED) add_member(d, root, "rows", rows);
  });
  *out_root = root;
  *out_rows = rows;
}

}  // namespace bv
