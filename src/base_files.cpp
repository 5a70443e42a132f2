// Files and paths: what a path names, whole inputs loaded for the readers, the output files of the
// writers.
#include "base_files.h"
#include "base_messages.h"
#include "base_huge_pages.h"

#include <sys/stat.h>

#include <cstdio>

namespace bv {

namespace {

#ifdef _WIN32
inline int seek_end(std::FILE* file) { return _fseeki64(file, 0, SEEK_END); }
inline long long tell(std::FILE* file) { return _ftelli64(file); }
// stat() gives a 32-bit size on Windows: files past 2 GiB need the 64-bit call
using stat_info = struct _stat64;
inline int stat_path(const char* path, stat_info* info) { return _stat64(path, info); }
#else
inline int seek_end(std::FILE* file) { return fseeko(file, 0, SEEK_END); }
inline long long tell(std::FILE* file) { return static_cast<long long>(ftello(file)); }
using stat_info = struct stat;
inline int stat_path(const char* path, stat_info* info) { return stat(path, info); }
#endif

}  // namespace

path_kind kind_of_path(const char* path, std::uint64_t* size) {
  stat_info info;
  if (stat_path(path, &info) != 0) return PATH_MISSING;
  if (size != nullptr) *size = static_cast<std::uint64_t>(info.st_size);
  if (S_ISREG(info.st_mode)) return PATH_FILE;
  if (S_ISDIR(info.st_mode)) return PATH_DIRECTORY;
#ifdef S_ISFIFO
  if (S_ISFIFO(info.st_mode)) return PATH_FIFO;
#endif
#ifdef S_ISSOCK
  if (S_ISSOCK(info.st_mode)) return PATH_SOCKET;
#endif
#ifdef S_ISBLK
  if (S_ISBLK(info.st_mode)) return PATH_DEVICE;
#endif
  if (S_ISCHR(info.st_mode)) return PATH_DEVICE;
  return PATH_OTHER;
}

const char* path_kind_name(path_kind kind) {
  switch (kind) {
    case PATH_MISSING: return "missing";
    case PATH_FILE: return "file";
    case PATH_DIRECTORY: return "directory";
    case PATH_FIFO: return "fifo";
    case PATH_SOCKET: return "socket";
    case PATH_DEVICE: return "device";
    case PATH_OTHER: break;
  }
  return "other";
}

const char* load_file(const char* path, std::uint64_t* length) {
  bv::file_ptr file(std::fopen(path, "rb"));
  if (!file) bv::fail("Could not open '%s'", path);
  // A directory opens and claims an enormous size on some systems; it holds nothing to read.
  struct stat info;
  if (fstat(fileno(file.get()), &info) == 0 && S_ISDIR(info.st_mode)) bv::fail("Could not read '%s'", path);
  if (seek_end(file.get()) != 0) bv::fail("Could not read '%s'", path);
  long long size = tell(file.get());
  if (size < 0) bv::fail("Could not read '%s'", path);
  std::rewind(file.get());
  char* block = nullptr;
  bv::unwind_protect([&] { block = R_alloc(static_cast<size_t>(size), 1); });
  bv::advise_huge_pages(block, static_cast<size_t>(size));
  size_t got = std::fread(block, 1, static_cast<size_t>(size), file.get());
  // A file that shrank since it was measured is read as it is now; a failing device is not.
  if (got < static_cast<size_t>(size) && std::ferror(file.get())) bv::fail("Could not read '%s'", path);
  *length = got;
  return block;
}

const char* output_path(SEXP path) {
  if (path == R_NilValue || Rf_xlength(path) <= 0) return nullptr;
  if (TYPEOF(path) != STRSXP) bv::fail("`path` must be NULL or a character string, not %s", Rf_type2char(TYPEOF(path)));
  SEXP first = STRING_ELT(path, 0);
  if (first == NA_STRING) bv::fail(bv::msg::path_is_na);
  const char* file = nullptr;
  // R refuses to translate strings marked as bytes; no owner is alive yet, but keep the jump out of
  // C++ frames all the same.
  bv::unwind_protect([&] { file = Rf_translateCharUTF8(first); });
  return file;
}

bv::file_ptr open_output(const char* file_name) {
  bv::file_ptr file(std::fopen(file_name, "wb"));
  if (!file) bv::fail("Could not open '%s' for writing", file_name);
  return file;
}

}  // namespace bv

// What a path names, without opening it (opening a FIFO blocks until a writer comes): "file",
// "directory", "fifo", "socket", "device", "missing" or "other".
extern "C" SEXP C_file_kind(SEXP path) {
  return bv::boundary([&] {
    const char* file = R_CHAR(bv::string_arg(path, "path"));
    return Rf_mkString(bv::path_kind_name(bv::kind_of_path(file)));
  });
}
