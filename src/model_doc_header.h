// The top of an output document: the root object with the metadata members and "columns", built
// from R objects. The document builder adds the rows to it; the streaming writer writes its text and
// puts the rows in itself.
#ifndef BRENVOLT_MODEL_DOC_HEADER_H
#define BRENVOLT_MODEL_DOC_HEADER_H

#include "base_boundary.h"
#include "base_messages.h"

namespace bv {

// The document may reference R's string bytes: it is only valid during the call that built it.

[[noreturn]] inline void out_of_memory() { bv::fail(bv::msg::out_of_memory_json); }

inline yyjson_mut_val* checked(yyjson_mut_val* value) {
  if (value == nullptr) out_of_memory();
  return value;
}

inline void append(yyjson_mut_val* array, yyjson_mut_val* value) {
  // Only fails for a missing value, which `checked` has already refused.
  yyjson_mut_arr_append(array, value);
}


// One JSON string (or null for NA) from one R string; bytes already in UTF-8 are referenced, not copied.
yyjson_mut_val* make_json_string(yyjson_mut_doc* doc, SEXP s);

// Creates the output document with its root object holding the metadata members of `meta` and the
// "columns" array from `columns`, and returns the root. `doc` owns the document from the moment it
// exists. Values follow the metadata rules: integral doubles below 9e15 in magnitude become JSON
// integers, NA becomes null, empty members and unnamed lists are left out, one level of nesting.
yyjson_mut_val* start_dataset_doc(SEXP meta, SEXP columns, bv::mut_doc_ptr& doc);

// Gives back what a read kept beyond the standard's attributes (see build_dataset_list_of): the
// JSON object text in the "extensions" attribute of `meta` adds its members to `root` before
// "columns" (members of an object `root` already has, such as sourceSystem, go into it), and the
// texts in the "extensions" attribute of `columns` (one per column, NA for none) add theirs to each
// column's object. Text that is no JSON object fails with a message.
void add_extensions(yyjson_mut_doc* doc, yyjson_mut_val* root, SEXP meta, SEXP columns);

// Where a value stands in a document's text: its first byte and its length.
struct text_span {
  std::size_t at = 0;
  std::size_t length = 0;
};

// Where the value of the root's own member `key` (the first of that name; never one nested deeper)
// stands in the text yyjson writes for `doc` with `flags`: the root's members up to that one, written
// by themselves, are the text up to the value's end. Fails when the root has no such member.
text_span root_member_span(yyjson_mut_doc* doc, const char* key, yyjson_write_flag flags);

// Adds `value` under `key`, or fails with "Out of memory building JSON".
void add_member(yyjson_mut_doc* doc, yyjson_mut_val* object, const char* key, yyjson_mut_val* value);

}  // namespace bv

#endif
