# The package's conditions, made in one place. Errors are classed `brenvolt_error` plus their kind
# (`brenvolt_read_error`, `brenvolt_write_error`, `brenvolt_usage_error`, ...), so that callers can
# catch them by what went wrong; fields such as `file` travel with the condition.
brenvolt_condition <- function(class, message, type = c("error", "warning", "message"), ...) {
  type <- match.arg(type)
  structure(class = c(class, if (type == "error") "brenvolt_error", type, "condition"),
            list(message = message, call = NULL, ...))
}

abort_read <- function(message, file) {
  stop(brenvolt_condition("brenvolt_read_error", sprintf("Failed to read '%s': %s", file, message),
                          file = file))
}

abort_write <- function(message, file) {
  stop(brenvolt_condition("brenvolt_write_error", message, file = file))
}

abort_usage <- function(message) stop(brenvolt_condition("brenvolt_usage_error", message))
