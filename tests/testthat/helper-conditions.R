# Evaluates `expr` and collects its warnings instead of printing them: list(value, warnings).
capture_warnings <- function(expr) {
  warnings <- character()
  value <- withCallingHandlers(expr, warning = function(w) {
    warnings <<- c(warnings, conditionMessage(w))
    invokeRestart("muffleWarning")
  })
  list(value = value, warnings = warnings)
}

# The same for messages: list(value, messages), each message without its trailing newline.
capture_messages <- function(expr) {
  said <- character()
  value <- withCallingHandlers(expr, message = function(m) {
    said <<- c(said, trimws(conditionMessage(m)))
    invokeRestart("muffleMessage")
  })
  list(value = value, messages = said)
}
