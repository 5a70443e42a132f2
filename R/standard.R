# What Dataset-JSON 1.1 names: the tables that reading, writing, metadata and validation share.

# The top-level attributes in the recommended order (streaming readers rely on it), and those of
# them that are plain strings.
meta_order <- c("datasetJSONCreationDateTime", "datasetJSONVersion", "fileOID",
                "dbLastModifiedDateTime", "originator", "sourceSystem", "studyOID",
                "metaDataVersionOID", "metaDataRef", "itemGroupOID", "records", "name", "label")
meta_string_keys <- setdiff(meta_order, c("sourceSystem", "records"))

# The attributes of a column description, in the order they are written; those every column has;
# those that are whole numbers (the others are strings); `metadata_fields` are those kept as
# attributes of an R column (its name is the column's own).
column_attributes <- c("itemOID", "name", "label", "dataType", "targetDataType", "length",
                       "displayFormat", "keySequence")
column_required <- c("itemOID", "name", "label", "dataType")
column_integers <- c("length", "keySequence")
metadata_fields <- setdiff(column_attributes, "name")
# The order of the table of column descriptions the readers keep with a data frame.
column_table_order <- column_attributes[c(1:6, 8L, 7L)]

# The allowed values of `dataType` and `targetDataType`; the data types of JSON numbers, of JSON
# strings, and those a targetDataType "integer" goes with.
data_types <- c("string", "integer", "decimal", "float", "double", "boolean", "datetime", "date",
                "time", "URI")
target_data_types <- c("integer", "decimal")
numeric_types <- c("integer", "float", "double")
text_types <- c("string", "URI", "date", "datetime", "time", "decimal")
date_types <- c("date", "datetime", "time")

# The top-level strings that must be present, and the optional ones.
required_strings <- intersect(meta_string_keys, c("datasetJSONCreationDateTime", "datasetJSONVersion",
                                                  "itemGroupOID", "name", "label"))
optional_strings <- setdiff(meta_string_keys, required_strings)

# The versions this package writes and reads: 1.1 and 1.1.n.
version_pattern <- "^1\\.1(\\.(0|[1-9][0-9]*))?$"

