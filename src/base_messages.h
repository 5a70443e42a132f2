// Error texts that more than one unit raises: the specified routines and the newer units fail with
// the same words for the same fault, so the words live here once.
#ifndef BRENVOLT_BASE_MESSAGES_H
#define BRENVOLT_BASE_MESSAGES_H

namespace bv {
namespace msg {

inline constexpr char out_of_memory_json[] = "Out of memory building JSON";
inline constexpr char json_not_object[] = "Dataset JSON must be a JSON object at the top level";
inline constexpr char json_no_columns[] = "`columns` is missing or not an array";
inline constexpr char json_no_rows[] = "`rows` is missing or not an array";
inline constexpr char columns_empty[] = "`columns` is empty";
inline constexpr char ndjson_empty[] = "Dataset NDJSON file is empty";
inline constexpr char pretty_not_flag[] = "`pretty` must be TRUE or FALSE";
inline constexpr char level_not_integer[] = "`level` must be an integer compression level";
inline constexpr char path_is_na[] = "`path` must not be NA";
inline constexpr char deflate_init_failed[] = "Could not initialise zLib compression";
// printf formats, with the detail as their one argument ("%s")
inline constexpr char serialize_failed[] = "Failed to serialize JSON: %s";
inline constexpr char dsjc_write_failed[] = "Failed to write Dataset JSON Compressed: %s";
inline constexpr char dsjc_build_failed[] = "Failed to build Dataset JSON Compressed: %s";
// with the file name and the detail
inline constexpr char file_write_failed[] = "Failed to write '%s': %s";

}  // namespace msg
}  // namespace bv

#endif
