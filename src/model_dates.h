// ISO 8601 dates, datetimes and times of day, read from text and written back: the per-value work
// behind R's Date, POSIXct and time-of-day columns. Plain C++ without R's API, so that any thread may
// call it.
//
// The arithmetic is R's own, step for step (R's round(), its reading of a fraction, its %% and the
// order of the sums), so that a value read here and written here gives the text R's functions gave:
// a column converts only where every value comes back as the same text.
#ifndef BRENVOLT_MODEL_DATES_H
#define BRENVOLT_MODEL_DATES_H

#include <cstddef>
#include <string>

namespace bv {

enum iso_type { ISO_DATE, ISO_DATETIME, ISO_TIME };

// The last unit a value gives: a date's day, or a clock's hour, minute or second.
enum iso_unit { ISO_DAY, ISO_HOUR, ISO_MINUTE, ISO_SECOND };

// A unit by its name ("day", "hour", "minute", "second"); a layout may name any other, which
// writes minutes and steps by seconds, as "day" does.
iso_unit iso_unit_named(const char* name);

// One value's form and value.
struct iso_form {
  double value;      // days since 1970-01-01, or seconds (UTC for a datetime); NaN where no such day or time exists
  iso_unit unit;
  int digits;        // of the seconds fraction
  const char* zone;  // the zone suffix ("", "Z", "+hh", "+hh:mm"), inside the text read
  std::size_t zone_length;
};

// Reads `n` bytes of text as `type`: "YYYY-MM-DD", "hh[:mm[:ss[.f...]]]", or a date, "T", a clock
// and a zone. False when the text has another shape (`form` is then unset); true with a NaN value
// when it has the shape but names no real day or time (2023-02-29, 24:00, +25:00).
bool iso_parse(const char* s, std::size_t n, iso_type type, iso_form* form);

// The offset in seconds east of UTC of a zone suffix of a shape iso_parse() reads ("", "Z", "+hh",
// "+hh:mm"); NaN when out of range.
double iso_zone_offset(const char* z, std::size_t n);

// R's round(x, digits), which rounds to the nearer of the two neighbouring decimals as doubles.
double r_round(double x, int digits);

// The digits (0 to 9) that show every finite value of `x` exactly: up to microseconds (6) as the
// values show them within a thousandth of the last digit, else 6; beyond microseconds only where
// every value is that exact and the double holds such digits (a time of day, not a date-time of
// today, whose doubles do not hold its nanoseconds). So a fraction of 7 to 9 digits is written as it
// is, and whatever a double holds beyond them is rounded to microseconds, as a clock shows it.
int iso_needed_digits(const double* x, std::size_t n);

// The unit and digits to write seconds with: the recorded ones (`recorded` false: none) where they
// show every value as it is, else ones that do; a value changed after reading is not cut to the unit
// it was read with.
void iso_writing_unit(const double* x, std::size_t n, bool recorded, iso_unit* unit, int* digits);

// The text of one value, appended to `out`: a date from its days (floored); a datetime from its
// seconds, written in the zone `offset` seconds east of UTC followed by `zone`; a time of day from its
// seconds. The value must be finite, and a date's days (a datetime's after the offset) within
// iso_day_limit of 1970-01-01.
void iso_put_date(std::string* out, double days);
void iso_put_datetime(std::string* out, double secs, iso_unit unit, int digits, double offset, const char* zone,
                      std::size_t zone_length);
void iso_put_time(std::string* out, double secs, iso_unit unit, int digits);

// "+hh:mm" or "-hh:mm" of an offset in whole minutes.
void iso_put_offset(std::string* out, double offset);

// One value of `type` by the functions above; a datetime without a `zone` (null) is followed by
// "+hh:mm" of its own `offset`.
void iso_put_value(std::string* out, iso_type type, double value, iso_unit unit, int digits, double offset,
                   const char* zone, std::size_t zone_length);

// The days around 1970-01-01 (about 1.5 trillion years each way) within which the calendar is
// worked out exactly.
const double iso_day_limit = 562949953421312.0;  // 2^49

}  // namespace bv

#endif
