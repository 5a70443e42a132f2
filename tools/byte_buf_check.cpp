// Drives byte_buf_append from the command line: each argument is a number of bytes to append. Prints
// "<length> <capacity> <ok>" after each append (ok: the buffer holds exactly the bytes appended so far),
// or "fail <message> <storage>" when an append throws.
#include "base_byte_buf.h"

#include <cstdlib>
#include <cstring>
#include <string>

int main(int argc, char** argv) {
  using namespace bv;
  byte_buf_owner owner;
  byte_buf* buf = &owner.buf;
  std::string expected;
  for (int i = 1; i < argc; ++i) {
    std::uint64_t count = std::strtoull(argv[i], nullptr, 10);
    try {
      // Huge counts only test the failure path: nothing is read from the source.
      if (count > (1u << 30)) {
        byte_buf_append(buf, "", count);
      } else {
        std::string piece(count, static_cast<char>('a' + i % 26));
        byte_buf_append(buf, piece.data(), count);
        expected += piece;
      }
    } catch (const bv::failure& e) {
      std::printf("fail %s %s\n", e.what(), buf->storage == nullptr ? "null" : "kept");
      expected.clear();
      continue;
    }
    bool ok = buf->length == expected.size() &&
              (expected.empty() || std::memcmp(buf->storage, expected.data(), expected.size()) == 0);
    std::printf("%llu %llu %s\n", static_cast<unsigned long long>(buf->length),
                static_cast<unsigned long long>(buf->capacity), ok ? "ok" : "wrong");
  }
  return 0;
}
