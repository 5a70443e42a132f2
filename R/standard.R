# What Dataset-JSON 1.1 names: the tables that reading, writing, metadata and validation share.

# The top-level attributes in the recommended order (streaming readers rely on it), and those of
# them that are plain strings.
meta_order <- c("datasetJSONCreationDateTime", "datasetJSONVersion", "fileOID",
                "dbLastModifiedDateTime", "originator", "sourceSystem", "studyOID",
                "metaDataVersionOID", "metaDataRef", "itemGroupOID", "records", "name", "label")
meta_string_keys <- setdiff(meta_order, c("sourceSystem", "records"))

# The attributes of a column description, in the order they are written; `metadata_fields` are
# those kept as attributes of an R column (its name is the column's own).
column_attributes <- c("itemOID", "name", "label", "dataType", "targetDataType", "length",
                       "displayFormat", "keySequence")
metadata_fields <- setdiff(column_attributes, "name")

# The allowed values of `dataType` and `targetDataType`.
data_types <- c("string", "integer", "decimal", "float", "double", "boolean", "datetime", "date",
                "time", "URI")
target_data_types <- c("integer", "decimal")

# The top-level attributes that must be present as strings, and the optional ones that are strings.
required_strings <- c("datasetJSONCreationDateTime", "datasetJSONVersion", "itemGroupOID", "name", "label")
optional_strings <- c("fileOID", "dbLastModifiedDateTime", "originator", "studyOID",
                      "metaDataVersionOID", "metaDataRef")

# The versions this package writes and reads: 1.1 and 1.1.n.
version_pattern <- "^1\\.1(\\.(0|[1-9][0-9]*))?$"

# How a decimal value is spelled as a string: digits with an optional sign, point and exponent.
decimal_pattern <- "^[+-]?([0-9]+(\\.[0-9]*)?|\\.[0-9]+)([eE][+-]?[0-9]+)?$"
