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
