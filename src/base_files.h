// Files and paths: what a path names, whole inputs loaded for the readers, the output files of the
// writers.
#ifndef BRENVOLT_BASE_FILES_H
#define BRENVOLT_BASE_FILES_H

#include "base_boundary.h"

#include <cstdint>

namespace bv {

// What a path names, found without opening it (opening a FIFO blocks until a writer comes).
enum path_kind { PATH_MISSING, PATH_FILE, PATH_DIRECTORY, PATH_FIFO, PATH_SOCKET, PATH_DEVICE, PATH_OTHER };

// The kind of `path` (in the session's encoding), and its size in bytes when it is a file.
path_kind kind_of_path(const char* path, std::uint64_t* size = nullptr);

// "file", "directory", "fifo", "socket", "device", "missing" or "other".
const char* path_kind_name(path_kind kind);

// Loads a whole file into R's transient memory: the library's own "Could not open"/"Could not read"
// failures. Sets `length` to the number of bytes read.
const char* load_file(const char* path, std::uint64_t* length);

// The output path of a writer: NULL when the result is to be returned, else the UTF-8 file name.
const char* output_path(SEXP path);

// Opens (creates or truncates) the file of the NDJSON and compressed writers, or fails with
// "Could not open '%s' for writing".
bv::file_ptr open_output(const char* file_name);

}  // namespace bv

#endif
