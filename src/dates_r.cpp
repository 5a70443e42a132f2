// R glue of the ISO 8601 values (model_dates.h): whole character and double vectors read and written
// in one call each. R decides what a column becomes and says why; the values are worked out here.
#include "base_boundary.h"
#include "model_dates.h"

#include <cmath>
#include <cstring>
#include <string>

namespace {

bv::iso_type type_arg(SEXP type) {
  if (TYPEOF(type) == STRSXP && Rf_xlength(type) == 1 && STRING_ELT(type, 0) != NA_STRING) {
    const char* t = R_CHAR(STRING_ELT(type, 0));
    if (std::strcmp(t, "date") == 0) return bv::ISO_DATE;
    if (std::strcmp(t, "datetime") == 0) return bv::ISO_DATETIME;
    if (std::strcmp(t, "time") == 0) return bv::ISO_TIME;
  }
  bv::fail("`type` must be \"date\", \"datetime\" or \"time\"");
}

const char* unit_name(bv::iso_unit unit) {
  switch (unit) {
    case bv::ISO_DAY: return "day";
    case bv::ISO_HOUR: return "hour";
    case bv::ISO_MINUTE: return "minute";
    case bv::ISO_SECOND: break;
  }
  return "second";
}

bv::iso_unit unit_arg(SEXP unit) {
  if (TYPEOF(unit) != STRSXP || Rf_xlength(unit) != 1 || STRING_ELT(unit, 0) == NA_STRING) {
    bv::fail("`unit` must be one string");
  }
  return bv::iso_unit_named(R_CHAR(STRING_ELT(unit, 0)));
}

int digits_arg(SEXP digits) {
  if (TYPEOF(digits) != INTSXP || Rf_xlength(digits) != 1 || INTEGER(digits)[0] == NA_INTEGER ||
      INTEGER(digits)[0] < 0 || INTEGER(digits)[0] > 300) {
    bv::fail("`digits` must be a whole number from 0 to 300");
  }
  return INTEGER(digits)[0];
}

const char* strings_only = "`x` must be a character vector";

SEXP make_list(std::initializer_list<std::pair<const char*, SEXP>> members) {
  R_xlen_t n = static_cast<R_xlen_t>(members.size());
  SEXP out = Rf_protect(Rf_allocVector(VECSXP, n));
  SEXP names = Rf_protect(Rf_allocVector(STRSXP, n));
  R_xlen_t i = 0;
  for (const auto& m : members) {
    SET_VECTOR_ELT(out, i, m.second);
    SET_STRING_ELT(names, i, Rf_mkChar(m.first));
    ++i;
  }
  Rf_setAttrib(out, R_NamesSymbol, names);
  Rf_unprotect(2);
  return out;
}

SEXP index_or_na(R_xlen_t i) { return Rf_ScalarReal(i < 0 ? NA_REAL : static_cast<double>(i + 1)); }

}  // namespace

// Each string of `x` read as `type`: list(value, unit, digits, zone), NA where the text has another
// shape, the value alone NA where it has the shape but names no real date or time.
extern "C" SEXP C_iso_values(SEXP x, SEXP type) {
  return bv::boundary([&] {
    bv::iso_type t = type_arg(type);
    if (TYPEOF(x) != STRSXP) bv::fail(strings_only);
    R_xlen_t n = Rf_xlength(x);
    SEXP value = Rf_protect(Rf_allocVector(REALSXP, n));
    SEXP unit = Rf_protect(Rf_allocVector(STRSXP, n));
    SEXP digits = Rf_protect(Rf_allocVector(INTSXP, n));
    SEXP zone = Rf_protect(Rf_allocVector(STRSXP, n));
    SEXP units[4];
    for (int u = 0; u < 4; ++u) units[u] = Rf_protect(Rf_mkChar(unit_name(static_cast<bv::iso_unit>(u))));
    for (R_xlen_t i = 0; i < n; ++i) {
      SEXP s = STRING_ELT(x, i);
      bv::iso_form f;
      if (s == NA_STRING || !bv::iso_parse(R_CHAR(s), static_cast<std::size_t>(LENGTH(s)), t, &f)) {
        REAL(value)[i] = NA_REAL;
        SET_STRING_ELT(unit, i, NA_STRING);
        INTEGER(digits)[i] = NA_INTEGER;
        SET_STRING_ELT(zone, i, NA_STRING);
        continue;
      }
      REAL(value)[i] = std::isnan(f.value) ? NA_REAL : f.value;
      SET_STRING_ELT(unit, i, units[f.unit]);
      INTEGER(digits)[i] = f.digits;
      SET_STRING_ELT(zone, i, f.zone_length == 0 ? R_BlankString
                                                 : Rf_mkCharLen(f.zone, static_cast<int>(f.zone_length)));
    }
    SEXP out = make_list({{"value", value}, {"unit", unit}, {"digits", digits}, {"zone", zone}});
    Rf_unprotect(8);
    return out;
  });
}

// A column of text read as `type`, and whether it converts: list(value, first, bad, other, lost,
// unit, digits, zone). `bad` is the first value that is no real date or time of the type, `other`
// the first whose form (unit, digits, zone) is not the first value's (`first`), `lost` the first
// that would not be written back as the same text; each a position, or NA. The form is the first
// value's (NA when every value is NA); `value` is complete only when the column converts.
extern "C" SEXP C_iso_column(SEXP x, SEXP type) {
  return bv::boundary([&] {
    bv::iso_type t = type_arg(type);
    if (TYPEOF(x) != STRSXP) bv::fail(strings_only);
    R_xlen_t n = Rf_xlength(x);
    SEXP value = Rf_protect(Rf_allocVector(REALSXP, n));
    double* v = REAL(value);
    const SEXP* strings = STRING_PTR_RO(x);
    R_xlen_t first = -1, bad = -1, other = -1, lost = -1;
    bv::iso_form head{};
    for (R_xlen_t i = 0; i < n; ++i) {
      SEXP s = strings[i];
      v[i] = NA_REAL;
      if (s == NA_STRING) continue;
      bv::iso_form f;
      if (!bv::iso_parse(R_CHAR(s), static_cast<std::size_t>(LENGTH(s)), t, &f) || std::isnan(f.value)) {
        bad = i;
        break;
      }
      v[i] = f.value;
      if (first < 0) {
        first = i;
        head = f;
      } else if (other < 0 && (f.unit != head.unit || f.digits != head.digits || f.zone_length != head.zone_length ||
                               std::memcmp(f.zone, head.zone, f.zone_length) != 0)) {
        other = i;
      }
    }
    // Whole days and seconds are exact by construction; a fraction may not be (a double holds about
    // 16 digits), so those values are written back and compared.
    if (bad < 0 && other < 0 && first >= 0 && head.digits > 0) {
      bv::iso_unit unit = head.unit;
      int digits = head.digits;
      bv::iso_writing_unit(v, static_cast<std::size_t>(n), true, &unit, &digits);
      double offset = t == bv::ISO_DATETIME ? bv::iso_zone_offset(head.zone, head.zone_length) : 0;
      std::string back;
      for (R_xlen_t i = 0; i < n && lost < 0; ++i) {
        SEXP s = strings[i];
        if (s == NA_STRING) continue;
        back.clear();
        if (t == bv::ISO_DATETIME) {
          bv::iso_put_datetime(&back, v[i], unit, digits, offset, head.zone, head.zone_length);
        } else {
          bv::iso_put_time(&back, v[i], unit, digits);
        }
        if (back.size() != static_cast<std::size_t>(LENGTH(s)) || std::memcmp(back.data(), R_CHAR(s), back.size()) != 0) {
          lost = i;
        }
      }
    }
    SEXP unit = Rf_protect(first < 0 ? Rf_ScalarString(NA_STRING) : Rf_mkString(unit_name(head.unit)));
    SEXP digits = Rf_protect(Rf_ScalarInteger(first < 0 ? NA_INTEGER : head.digits));
    SEXP zone = Rf_protect(first < 0 ? Rf_ScalarString(NA_STRING)
                                     : Rf_ScalarString(Rf_mkCharLen(head.zone, static_cast<int>(head.zone_length))));
    SEXP out = make_list({{"value", value}, {"first", Rf_protect(index_or_na(first))},
                          {"bad", Rf_protect(index_or_na(bad))}, {"other", Rf_protect(index_or_na(other))},
                          {"lost", Rf_protect(index_or_na(lost))}, {"unit", unit}, {"digits", digits}, {"zone", zone}});
    Rf_unprotect(8);
    return out;
  });
}

// The unit and digits to write the seconds `x` with (see iso_writing_unit): `unit` NULL when no
// layout was recorded, else the recorded unit and `digits`. list(unit, digits).
extern "C" SEXP C_iso_layout(SEXP x, SEXP unit, SEXP digits) {
  return bv::boundary([&] {
    if (TYPEOF(x) != REALSXP) bv::fail("`x` must be a double vector");
    bool recorded = unit != R_NilValue;
    bv::iso_unit u = recorded ? unit_arg(unit) : bv::ISO_SECOND;
    int d = recorded ? digits_arg(digits) : 0;
    bv::iso_unit was = u;
    bv::iso_writing_unit(REAL(x), static_cast<std::size_t>(Rf_xlength(x)), recorded, &u, &d);
    SEXP name = Rf_protect(recorded && u == was ? Rf_duplicate(unit) : Rf_mkString(unit_name(u)));
    SEXP out = make_list({{"unit", name}, {"digits", Rf_protect(Rf_ScalarInteger(d))}});
    Rf_unprotect(2);
    return out;
  });
}

// The ISO 8601 text of the doubles `x` (NA for NA): days as dates, or seconds as datetimes or times
// of day in the `unit` and `digits` given (as C_iso_layout gives them). A datetime is written in the
// zone `offset` seconds east of UTC followed by `zone`; with `zone` NULL, `offset` holds each value's
// offset and the suffix is "+hh:mm" of it.
extern "C" SEXP C_iso_format(SEXP x, SEXP type, SEXP unit, SEXP digits, SEXP zone, SEXP offset) {
  return bv::boundary([&] {
    bv::iso_type t = type_arg(type);
    if (TYPEOF(x) != REALSXP) bv::fail("`x` must be a double vector");
    R_xlen_t n = Rf_xlength(x);
    bv::iso_unit u = t == bv::ISO_DATE ? bv::ISO_DAY : unit_arg(unit);
    int d = t == bv::ISO_DATE ? 0 : digits_arg(digits);
    const double* offsets = nullptr;
    bool each = zone == R_NilValue;
    const char* suffix = "";
    std::size_t suffix_length = 0;
    cetype_t encoding = CE_UTF8;
    if (t == bv::ISO_DATETIME) {
      if (TYPEOF(offset) != REALSXP || Rf_xlength(offset) != (each ? n : 1)) {
        bv::fail("`offset` must be one double, or one per value without a `zone`");
      }
      offsets = REAL(offset);
      if (!each) {
        if (TYPEOF(zone) != STRSXP || Rf_xlength(zone) != 1 || STRING_ELT(zone, 0) == NA_STRING) {
          bv::fail("`zone` must be NULL or one string");
        }
        suffix = R_CHAR(STRING_ELT(zone, 0));
        suffix_length = static_cast<std::size_t>(LENGTH(STRING_ELT(zone, 0)));
        encoding = Rf_getCharCE(STRING_ELT(zone, 0));
      }
    }
    const double* v = REAL(x);
    SEXP out = Rf_protect(Rf_allocVector(STRSXP, n));
    std::string text;
    bv::unwind_protect([&] {
      for (R_xlen_t i = 0; i < n; ++i) {
        double value = v[i];
        double shift = offsets == nullptr ? 0 : offsets[each ? i : 0];
        if (std::isnan(value) || std::isnan(shift)) {
          SET_STRING_ELT(out, i, NA_STRING);
          continue;
        }
        if (!std::isfinite(value)) bv::fail("Infinite dates and times cannot be written as ISO 8601 text.");
        double days = t == bv::ISO_DATE ? value : t == bv::ISO_DATETIME ? (value + shift) / 86400 : 0;
        if (std::fabs(days) >= bv::iso_day_limit) {
          bv::fail("Dates and times more than a trillion years from 1970 cannot be written as ISO 8601 text.");
        }
        text.clear();
        bv::iso_put_value(&text, t, value, u, d, shift, each ? nullptr : suffix, suffix_length);
        SET_STRING_ELT(out, i, Rf_mkCharLenCE(text.data(), static_cast<int>(text.size()), encoding));
      }
    });
    Rf_unprotect(1);
    return out;
  });
}
