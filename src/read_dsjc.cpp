// The Dataset-JSON Compressed reader: one zlib stream whose inflated content is the NDJSON text.
#include "reader.h"
#include "base_zlib.h"
#include "base_huge_pages.h"

#include <zlib.h>

#include <algorithm>
#include <cstdint>

namespace bv {

namespace {

[[noreturn]] void fail_content(const char* detail) {
  bv::fail("Could not read Dataset JSON Compressed content: %s", detail);
}

// Inflates the whole stream into a raw vector (the output goes straight into the vector the NDJSON
// reader reads), releases zlib, then reads the text as NDJSON.
SEXP dataset_from_dsjc(const unsigned char* bytes, std::uint64_t length, warning_list& warnings) {
  PROTECT_INDEX slot;
  R_ProtectWithIndex(R_NilValue, &slot);
  SEXP out = R_NilValue;
  std::uint64_t count = 0;
  {
    inflater in;
    if (inflateInit(&in.zs) != Z_OK) bv::fail("Could not initialise zLib");
    in.live = true;
    bv::unwind_protect([&] {
      std::uint64_t capacity = 4 * length + 1024;
      out = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(capacity));
      R_Reprotect(out, slot);
      bv::advise_huge_pages(RAW(out), static_cast<size_t>(capacity));
      std::uint64_t offered = 0;  // input bytes handed to zlib so far
      for (;;) {
        if (in.zs.avail_in == 0 && offered < length) {
          std::uint64_t piece = std::min(length - offered, zlib_piece);
          in.zs.next_in = const_cast<Bytef*>(bytes + offered);
          in.zs.avail_in = static_cast<uInt>(piece);
          offered += piece;
        }
        if (count == capacity) {
          capacity *= 2;
          out = Rf_xlengthgets(out, static_cast<R_xlen_t>(capacity));
          R_Reprotect(out, slot);
          bv::advise_huge_pages(RAW(out), static_cast<size_t>(capacity));
        }
        std::uint64_t space = std::min(capacity - count, zlib_piece);
        in.zs.next_out = RAW(out) + count;
        in.zs.avail_out = static_cast<uInt>(space);
        int status = inflate(&in.zs, Z_NO_FLUSH);
        if (status != Z_OK && status != Z_STREAM_END) {
          fail_content(in.zs.msg != nullptr ? in.zs.msg : "invalid or corrupt compressed data");
        }
        count += space - in.zs.avail_out;
        if (status == Z_STREAM_END) break;
        if (in.zs.avail_in > 0 || offered < length) continue;
        // All input is in; a full output space may still hide pending output, anything else is a cut.
        if (in.zs.avail_out == 0) continue;
        fail_content("compressed stream ended before it was complete");
      }
    });
  }
  SEXP result = Rf_protect(dataset_from_ndjson(reinterpret_cast<const char*>(RAW(out)), count, warnings));
  Rf_unprotect(2);
  return result;
}

}  // namespace

}  // namespace bv

extern "C" SEXP C_read_dsjc_file(SEXP path) {
  return bv::boundary([&](bv::warning_list& warnings) {
    const char* file = R_CHAR(bv::string_arg(path, "path"));
    std::uint64_t length = 0;
    const char* bytes = bv::load_file(file, &length);
    return bv::dataset_from_dsjc(reinterpret_cast<const unsigned char*>(bytes), length, warnings);
  });
}

extern "C" SEXP C_read_dsjc_raw(SEXP bytes) {
  return bv::boundary([&](bv::warning_list& warnings) {
    if (TYPEOF(bytes) != RAWSXP) bv::fail("`bytes` must be a raw vector");
    const unsigned char* data = RAW(bytes);
    return bv::dataset_from_dsjc(data, static_cast<std::uint64_t>(Rf_xlength(bytes)), warnings);
  });
}
