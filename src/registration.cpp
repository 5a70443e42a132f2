// Registration of the .Call entry points. Only these routines are reachable, and only through the
// registered routine objects.
#include "base_boundary.h"

#include <R_ext/Rdynload.h>

extern "C" {
SEXP C_read_dsjson_file(SEXP path);
SEXP C_read_dsjson_str(SEXP text);
SEXP C_read_dsndjson_file(SEXP path);
SEXP C_read_dsndjson_str(SEXP text);
SEXP C_ndjson_shape(SEXP lines);
SEXP C_read_dsjc_file(SEXP path);
SEXP C_read_dsjc_raw(SEXP bytes);
SEXP C_write_dsjson(SEXP meta, SEXP columns, SEXP data, SEXP decimal, SEXP pretty, SEXP path);
SEXP C_write_dsndjson(SEXP meta, SEXP columns, SEXP data, SEXP decimal, SEXP path);
SEXP C_write_dsjc(SEXP meta, SEXP columns, SEXP data, SEXP decimal, SEXP level, SEXP path);
SEXP C_engine_open(SEXP kind, SEXP value, SEXP encoding, SEXP select, SEXP skip, SEXP options);
SEXP C_engine_rows(SEXP cursor, SEXP n, SEXP progress);
SEXP C_engine_close(SEXP cursor);
SEXP C_source_encoding(SEXP kind, SEXP value);
SEXP C_standard_decimals(SEXP x);
SEXP C_engine_column_kinds(SEXP cursor, SEXP names, SEXP kinds);
SEXP C_file_kind(SEXP path);

SEXP C_json_tree(SEXP input, SEXP from, SEXP first, SEXP skip_rows, SEXP max_depth);

SEXP C_write_dataset(SEXP meta, SEXP columns, SEXP data, SEXP kinds, SEXP encoding, SEXP pretty,
                     SEXP compression, SEXP level, SEXP path, SEXP threads, SEXP block_rows, SEXP progress);
SEXP C_max_chars(SEXP x);
SEXP C_writer_open(SEXP meta, SEXP columns, SEXP data, SEXP kinds, SEXP encoding, SEXP pretty, SEXP compression,
                   SEXP level, SEXP path, SEXP label, SEXP threads, SEXP block_rows);
SEXP C_writer_rows(SEXP ptr, SEXP meta, SEXP columns, SEXP data, SEXP kinds, SEXP progress);
SEXP C_writer_close(SEXP ptr);
SEXP C_writer_discard(SEXP ptr);
SEXP C_available_cores();
SEXP C_most_threads();
SEXP C_longer_than(SEXP x, SEXP limit);
SEXP C_engine_threads(SEXP cursor, SEXP threads, SEXP batch);

SEXP C_hold_file_size_signal(SEXP hold);
SEXP C_write_standard_output(SEXP bytes);

SEXP C_atomic_create(SEXP path);
SEXP C_atomic_finish(SEXP handle, SEXP path, SEXP like);
SEXP C_atomic_close(SEXP handle);
SEXP C_sync_directory(SEXP dir);
SEXP C_atomic_held(SEXP path);

SEXP C_infinite_column(SEXP x, SEXP name);
SEXP C_iso_values(SEXP x, SEXP type);
SEXP C_iso_column(SEXP x, SEXP type);
SEXP C_iso_layout(SEXP x, SEXP unit, SEXP digits);
SEXP C_iso_format(SEXP x, SEXP type, SEXP unit, SEXP digits, SEXP zone, SEXP offset);
}

// R keeps every routine as DL_FUNC; the cast through void (*)() says the change of type is meant
// (-Wcast-function-type warns otherwise).
template <typename F>
static DL_FUNC routine(F f) {
  return reinterpret_cast<DL_FUNC>(reinterpret_cast<void (*)()>(f));
}

static const R_CallMethodDef call_entries[] = {
    {"C_read_dsjson_file", routine(&C_read_dsjson_file), 1},
    {"C_read_dsjson_str", routine(&C_read_dsjson_str), 1},
    {"C_read_dsndjson_file", routine(&C_read_dsndjson_file), 1},
    {"C_read_dsndjson_str", routine(&C_read_dsndjson_str), 1},
    {"C_ndjson_shape", routine(&C_ndjson_shape), 1},
    {"C_read_dsjc_file", routine(&C_read_dsjc_file), 1},
    {"C_read_dsjc_raw", routine(&C_read_dsjc_raw), 1},
    {"C_write_dsjson", routine(&C_write_dsjson), 6},
    {"C_write_dsndjson", routine(&C_write_dsndjson), 5},
    {"C_write_dsjc", routine(&C_write_dsjc), 6},
    // the reading engine behind the R interface
    {"C_engine_open", routine(&C_engine_open), 6},
    {"C_engine_rows", routine(&C_engine_rows), 3},
    {"C_engine_close", routine(&C_engine_close), 1},
    {"C_source_encoding", routine(&C_source_encoding), 2},
    {"C_file_kind", routine(&C_file_kind), 1},

    {"C_json_tree", routine(&C_json_tree), 5},

    // the streaming writer
    {"C_write_dataset", routine(&C_write_dataset), 12},
    {"C_max_chars", routine(&C_max_chars), 1},

    // writes the streaming writer does not do: transport files, standard output
    {"C_hold_file_size_signal", routine(&C_hold_file_size_signal), 1},
    {"C_write_standard_output", routine(&C_write_standard_output), 1},

    // durable replacement of files: exclusive temporary files, synced with their folder
    {"C_atomic_create", routine(&C_atomic_create), 1},
    {"C_atomic_finish", routine(&C_atomic_finish), 3},
    {"C_atomic_close", routine(&C_atomic_close), 1},
    {"C_sync_directory", routine(&C_sync_directory), 1},

    // the streaming writer's refusal of infinite values, which R makes before writing
    {"C_infinite_column", routine(&C_infinite_column), 2},
    // the decimal spelling rule, for the R checks
    {"C_standard_decimals", routine(&C_standard_decimals), 1},
    // how chosen columns of a cursor are stored
    {"C_engine_column_kinds", routine(&C_engine_column_kinds), 3},

    // the chunked writer
    {"C_writer_open", routine(&C_writer_open), 12},
    {"C_writer_rows", routine(&C_writer_rows), 6},
    {"C_writer_close", routine(&C_writer_close), 1},
    {"C_writer_discard", routine(&C_writer_discard), 1},

    // worker threads: the cores this process may use
    {"C_available_cores", routine(&C_available_cores), 0},
    // the values longer than a column's length, for validation
    {"C_longer_than", routine(&C_longer_than), 2},

    // ISO 8601 dates, datetimes and times of day, to and from R's classes
    {"C_iso_values", routine(&C_iso_values), 2},
    {"C_iso_column", routine(&C_iso_column), 2},
    {"C_iso_layout", routine(&C_iso_layout), 3},
    {"C_iso_format", routine(&C_iso_format), 6},

    // the threads a cursor reads with
    {"C_engine_threads", routine(&C_engine_threads), 3},

    // whether a temporary file is still held by the write that made it
    {"C_atomic_held", routine(&C_atomic_held), 1},

    // the most threads a call takes
    {"C_most_threads", routine(&C_most_threads), 0},
    {nullptr, nullptr, 0}};

extern "C" void R_init_brenvolt(DllInfo* dll) {
  R_registerRoutines(dll, nullptr, call_entries, nullptr, nullptr);
  R_useDynamicSymbols(dll, FALSE);
  R_forceSymbols(dll, TRUE);
}
