// ISO 8601 values read and written (see model_dates.h). Days from and to the proleptic Gregorian
// calendar by Howard Hinnant's algorithms, in 64-bit integers; everything on doubles in the order R's
// vector code did it, so that the same doubles and the same text come out.
#include "model_dates.h"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace bv {

namespace {

inline bool digit(char c) { return c >= '0' && c <= '9'; }

inline int two_digits(const char* p) { return (p[0] - '0') * 10 + (p[1] - '0'); }

inline std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

std::int64_t days_from_civil(std::int64_t y, int m, int d) {
  y -= m <= 2;
  std::int64_t era = floor_div(y, 400);
  std::int64_t yoe = y - era * 400;
  std::int64_t doy = (153 * ((m + 9) % 12) + 2) / 5 + d - 1;
  return era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
}

bool leap_year(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

int month_days(std::int64_t y, int m) {
  static const int days[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return days[m - 1] + (m == 2 && leap_year(y));
}

// "YYYY-MM-DD" at `s` (10 bytes): its days, or NaN where that day does not exist.
bool date_part(const char* s, double* days) {
  for (int i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (!digit(s[i])) return false;
  }
  if (s[4] != '-' || s[7] != '-') return false;
  std::int64_t y = two_digits(s) * 100 + two_digits(s + 2);
  int m = two_digits(s + 5), d = two_digits(s + 8);
  *days = (m >= 1 && m <= 12 && d >= 1 && d <= month_days(y, m)) ? static_cast<double>(days_from_civil(y, m, d))
                                                                 : NAN;
  return true;
}

// The value R's as.numeric() gives "0.<digits>": the digits as a long double integer divided by a
// power of ten (R's own reader), or the C library's reading for long fractions.
double fraction_value(const char* digits, std::size_t k) {
  long double ans = 0;
  for (std::size_t i = 0; i < k; ++i) ans = 10 * ans + (digits[i] - '0');
  std::size_t ndigits = k + 1;  // with the leading "0"
  if (ans <= 9007199254740992.0L && ndigits >= 18) {
    std::string text = "0." + std::string(digits, k);
    return std::strtod(text.c_str(), nullptr);
  }
  long double p10 = 10., fac = 1.;
  for (std::size_t e = k; e; e >>= 1, p10 *= p10) {
    if (e & 1) fac *= p10;
  }
  return static_cast<double>(ans / fac);
}

}  // namespace

double iso_zone_offset(const char* z, std::size_t n) {
  if (n < 3) return 0;
  int h = two_digits(z + 1), m = n == 6 ? two_digits(z + 4) : 0;
  if (h > 23 || m > 59) return NAN;
  return (z[0] == '-' ? -1.0 : 1.0) * (h * 3600.0 + m * 60.0);
}

namespace {

// R's pow of an integer power by squaring (R_pow_di).
double pow_di(double x, int n) {
  double xn = 1.0;
  bool negative = n < 0;
  if (negative) n = -n;
  for (;;) {
    if (n & 1) xn *= x;
    if (n >>= 1) {
      x *= x;
    } else {
      break;
    }
  }
  return negative ? 1. / xn : xn;
}

// R's x %% y for doubles.
double r_mod(double x1, double x2) {
  double q = x1 / x2;
  long double tmp = static_cast<long double>(x1) - std::floor(q) * static_cast<long double>(x2);
  return static_cast<double>(tmp - floorl(tmp / x2) * x2);
}

// The decimal digits of `v`, at least `width` of them (zeros before), with a minus when negative.
void put_number(std::string* out, std::int64_t v, int width) {
  char text[24];
  int count = 0;
  std::uint64_t magnitude = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
  do {
    text[count++] = static_cast<char>('0' + magnitude % 10);
    magnitude /= 10;
  } while (magnitude != 0 || count < width);
  if (v < 0) out->push_back('-');
  while (count > 0) out->push_back(text[--count]);
}

// As "%02.0f" writes it: the width counts a minus.
void put_two(std::string* out, std::int64_t v) { put_number(out, v, v < 0 ? 1 : 2); }

void put_days(std::string* out, std::int64_t days) {
  std::int64_t z = days + 719468;
  std::int64_t era = floor_div(z, 146097);
  std::int64_t doe = z - era * 146097;
  std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  std::int64_t mp = (5 * doy + 2) / 153;
  std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
  std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
  std::int64_t y = yoe + era * 400 + (m <= 2);
  // years beyond four digits are signed, as ISO 8601's expanded years are
  if (y > 9999) out->push_back('+');
  put_number(out, y, 4);
  out->push_back('-');
  put_two(out, m);
  out->push_back('-');
  put_two(out, d);
}

// Seconds since midnight (0 to 86400, already rounded to the digits) as "hh", "hh:mm" or
// "hh:mm:ss[.fff]"; a fraction that rounds up to a whole second carries, so 60 is never written.
// A unit other than hour and second writes minutes (a layout may name any unit).
void put_clock(std::string* out, double secs, iso_unit unit, int digits) {
  double whole = std::floor(secs);
  double frac = r_round(secs - whole, digits);
  if (frac < 0) frac = 0;
  if (frac >= 1) {
    whole += 1;
    frac = 0;
  }
  auto w = static_cast<std::int64_t>(whole);
  put_two(out, floor_div(w, 3600));
  if (unit == ISO_HOUR) return;
  out->push_back(':');
  put_two(out, floor_div(w - floor_div(w, 3600) * 3600, 60));
  if (unit != ISO_SECOND) return;
  out->push_back(':');
  put_two(out, w - floor_div(w, 60) * 60);
  if (digits > 0) {
    int length = std::snprintf(nullptr, 0, "%.*f", digits, frac);
    std::string text(static_cast<std::size_t>(length) + 1, '\0');
    std::snprintf(&text[0], text.size(), "%.*f", digits, frac);
    out->append(text, 1, static_cast<std::size_t>(length) - 1);  // without the leading "0"
  }
}

}  // namespace

iso_unit iso_unit_named(const char* name) {
  if (std::strcmp(name, "hour") == 0) return ISO_HOUR;
  if (std::strcmp(name, "minute") == 0) return ISO_MINUTE;
  if (std::strcmp(name, "second") == 0) return ISO_SECOND;
  return ISO_DAY;
}

bool iso_parse(const char* s, std::size_t n, iso_type type, iso_form* form) {
  form->zone = s + n;
  form->zone_length = 0;
  form->digits = 0;
  double days = 0;
  if (type == ISO_DATE) {
    if (n != 10 || !date_part(s, &days)) return false;
    form->unit = ISO_DAY;
    form->value = days;
    return true;
  }
  const char* p = s;
  const char* end = s + n;
  if (type == ISO_DATETIME) {
    if (n < 13 || !date_part(s, &days) || s[10] != 'T') return false;
    p = s + 11;
  }
  // the clock: hh, hh:mm or hh:mm:ss with a fraction
  if (end - p < 2 || !digit(p[0]) || !digit(p[1])) return false;
  int h = two_digits(p), m = 0, sec = 0;
  p += 2;
  form->unit = ISO_HOUR;
  const char* fraction = nullptr;
  if (p < end && *p == ':') {
    if (end - p < 3 || !digit(p[1]) || !digit(p[2])) return false;
    m = two_digits(p + 1);
    p += 3;
    form->unit = ISO_MINUTE;
    if (p < end && *p == ':') {
      if (end - p < 3 || !digit(p[1]) || !digit(p[2])) return false;
      sec = two_digits(p + 1);
      p += 3;
      form->unit = ISO_SECOND;
      if (p < end && *p == '.') {
        fraction = ++p;
        while (p < end && digit(*p)) ++p;
        if (p == fraction) return false;
        form->digits = static_cast<int>(p - fraction);
      }
    }
  }
  double value = h * 3600.0 + m * 60.0 + sec;
  if (fraction != nullptr) value = value + fraction_value(fraction, static_cast<std::size_t>(form->digits));
  if (h > 23 || m > 59 || sec > 59) value = NAN;
  if (type == ISO_TIME) {
    if (p != end) return false;
    form->value = value;
    return true;
  }
  // the zone: none, Z, +hh or +hh:mm
  std::size_t rest = static_cast<std::size_t>(end - p);
  bool zone = rest == 0 || (rest == 1 && *p == 'Z') ||
              ((rest == 3 || rest == 6) && (*p == '+' || *p == '-') && digit(p[1]) && digit(p[2]) &&
               (rest == 3 || (p[3] == ':' && digit(p[4]) && digit(p[5]))));
  if (!zone) return false;
  form->zone = p;
  form->zone_length = rest;
  form->value = days * 86400 + value - iso_zone_offset(p, rest);
  return true;
}

double r_round(double x, int digits) {
  if (std::isnan(x) || !std::isfinite(x) || x == 0.) return x;
  if (digits == 0) return std::nearbyint(x);
  if (digits > 308 + 15) return x;
  if (digits < -308) return 0.;
  double sign = 1.;
  if (x < 0.) {
    sign = -1.;
    x = -x;
  }
  // rounding to more digits than a double holds changes nothing
  if (0.30102999566398119521 * (0.5 + std::logb(x)) + digits > DBL_DIG) return sign * x;
  double pow10 = pow_di(10., digits);
  double x10 = pow10 * x, i10 = std::floor(x10);
  double xd = i10 / pow10, xu = std::ceil(x10) / pow10;
  double du = xu - x, dd = x - xd;
  return sign * ((du < dd || (du == dd && std::fmod(i10, 2.) == 1)) ? xu : xd);
}

int iso_needed_digits(const double* x, std::size_t n) {
  for (int d = 0; d <= 9; ++d) {
    double scale = std::pow(10.0, d);
    bool exact = true;
    for (std::size_t i = 0; i < n && exact; ++i) {
      if (!std::isfinite(x[i])) continue;
      double v = x[i] * scale;
      // past microseconds, only a double that holds the digit tells it: below 2^52 a scaled double
      // still has a fraction to test
      exact = std::fabs(std::nearbyint(v) - v) < 1e-3 && (d <= 6 || std::fabs(v) < 4503599627370496.0);
    }
    if (exact) return d;
  }
  return 6;
}

void iso_writing_unit(const double* x, std::size_t n, bool recorded, iso_unit* unit, int* digits) {
  int need = iso_needed_digits(x, n);
  if (!recorded || need > *digits) {
    *unit = ISO_SECOND;
    *digits = need;
    if (!recorded) return;
  }
  double step = *unit == ISO_HOUR ? 3600 : *unit == ISO_MINUTE ? 60 : 1;
  for (std::size_t i = 0; i < n; ++i) {
    if (!std::isfinite(x[i])) continue;  // (R refuses infinite values before)
    if (r_mod(r_round(x[i], *digits), step) != 0) {
      *unit = ISO_SECOND;
      return;
    }
  }
}

void iso_put_date(std::string* out, double days) { put_days(out, static_cast<std::int64_t>(std::floor(days))); }

void iso_put_datetime(std::string* out, double secs, iso_unit unit, int digits, double offset, const char* zone,
                      std::size_t zone_length) {
  double local = r_round(secs, digits) + offset;
  double days = std::floor(local / 86400);
  put_days(out, static_cast<std::int64_t>(days));
  out->push_back('T');
  put_clock(out, local - days * 86400, unit, digits);
  out->append(zone, zone_length);
}

void iso_put_time(std::string* out, double secs, iso_unit unit, int digits) {
  put_clock(out, r_mod(r_round(secs, digits), 86400), unit, digits);
}

void iso_put_offset(std::string* out, double offset) {
  auto minutes = static_cast<std::int64_t>(std::fabs(offset) / 60);
  out->push_back(offset < 0 ? '-' : '+');
  put_two(out, minutes / 60);
  out->push_back(':');
  put_two(out, minutes % 60);
}

void iso_put_value(std::string* out, iso_type type, double value, iso_unit unit, int digits, double offset,
                   const char* zone, std::size_t zone_length) {
  if (type == ISO_DATE) return iso_put_date(out, value);
  if (type == ISO_TIME) return iso_put_time(out, value, unit, digits);
  if (zone != nullptr) return iso_put_datetime(out, value, unit, digits, offset, zone, zone_length);
  std::string own;  // "+hh:mm": short enough to need no heap
  iso_put_offset(&own, offset);
  iso_put_datetime(out, value, unit, digits, offset, own.data(), own.size());
}

}  // namespace bv
