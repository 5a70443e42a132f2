// Gzip for the API server's responses: HTTP's Content-Encoding gzip is the gzip framing (header and
// CRC-32 trailer), which R's memCompress() does not write.
#include "base_zlib.h"

#include <cstring>

// The bytes of `x` (a raw vector or one string) as one gzip member at `level` (0 to 9); a raw vector.
extern "C" SEXP C_gzip_bytes(SEXP x, SEXP level) {
  return bv::boundary([&] {
    const char* bytes = nullptr;
    std::uint64_t count = 0;
    if (TYPEOF(x) == RAWSXP) {
      bytes = reinterpret_cast<const char*>(RAW(x));
      count = static_cast<std::uint64_t>(Rf_xlength(x));
    } else if (TYPEOF(x) == STRSXP && Rf_xlength(x) == 1 && STRING_ELT(x, 0) != NA_STRING) {
      bytes = CHAR(STRING_ELT(x, 0));
      count = std::strlen(bytes);
    } else {
      bv::fail("`x` must be a raw vector or a string");
    }
    if (TYPEOF(level) != INTSXP || Rf_xlength(level) != 1 || INTEGER(level)[0] < 0 || INTEGER(level)[0] > 9) {
      bv::fail("`level` must be a whole number from 0 to 9");
    }
    bv::byte_buf_owner out;
    bv::output_sink sink{nullptr, &out.buf};
    bv::deflate_owner z;
    // window bits 15 + 16: the gzip framing
    if (deflateInit2(&z.stream, INTEGER(level)[0], Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      bv::fail("Failed to start the compressor");
    }
    z.active = true;
    bv::deflate_feeder feeder(&z.stream, &sink, "Failed to compress the response: %s", INTEGER(level)[0]);
    feeder.feed(bytes, count, Z_FINISH);
    z.active = false;
    deflateEnd(&z.stream);
    SEXP result = R_NilValue;
    bv::unwind_protect([&] {
      result = Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(out.buf.length));
      if (out.buf.length != 0) std::memcpy(RAW(result), out.buf.storage, out.buf.length);
    });
    return result;
  });
}
