// The streaming writer's output: text or compressed bytes gathered in memory and, for a file, written
// in pieces of about 1 MiB.
#include "stream.h"
#include "base_messages.h"
#include "base_files.h"

#include <cerrno>
#include <cstring>

namespace bv {

void stream_output::write_out() {
  byte_buf* buf = &out.buf;
  if (!file || buf->length == 0) return;
  errno = 0;
  if (std::fwrite(buf->storage, 1, buf->length, file.get()) != buf->length) fail_write();
  buf->length = 0;
}

void stream_output::close() {
  write_out();
  errno = 0;
  if (std::fflush(file.get()) != 0) fail_write();
  if (!bv::close_file(file)) fail_write();
}

void stream_output::fail_write() const {
  bv::fail(bv::msg::file_write_failed, file_name, errno != 0 ? std::strerror(errno) : "write error");
}

void open_stream_output(stream_output* output, const char* native_name) {
  path_kind kind = kind_of_path(native_name);
  if (kind != PATH_MISSING && kind != PATH_FILE) {
    bv::fail("Cannot write '%s': it is %s, not a regular file", output->file_name,
             kind == PATH_DIRECTORY ? "a directory" : "a special file (a FIFO, device or socket)");
  }
  errno = 0;
  output->file.reset(std::fopen(native_name, "wb"));
  if (!output->file) {
    bv::fail("Could not open '%s' for writing: %s", output->file_name,
             errno != 0 ? std::strerror(errno) : "unknown error");
  }
}

}  // namespace bv
