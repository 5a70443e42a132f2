test_that("the thread count comes from the argument, the option, then the cores within their limits", {
  cores <- brenvolt:::native_available_cores()
  expect_true(is.integer(cores) && cores >= 1L)
  withr::local_envvar(c("_R_CHECK_LIMIT_CORES_" = NA, OMP_THREAD_LIMIT = NA))
  withr::local_options(brenvolt.threads = NULL)
  expect_identical(brenvolt:::thread_count(), cores)
  expect_identical(brenvolt:::thread_count(cores), cores)
  withr::with_options(list(brenvolt.threads = cores), expect_identical(brenvolt:::thread_count(), cores))
  # more than the cores: capped at them, with a word, from the argument or the option
  expect_message(n <- brenvolt:::thread_count(1024), sprintf("1024 threads asked for, but %d core", cores),
                 class = "brenvolt_threads_capped")
  expect_identical(n, cores)
  withr::with_options(list(brenvolt.threads = cores + 1L),
                      expect_message(expect_identical(brenvolt:::thread_count(fallback = 1L), cores), "using"))
  withr::with_envvar(c(OMP_THREAD_LIMIT = "1"),
                     expect_message(expect_identical(brenvolt:::thread_count(cores + 1L), 1L), "1 core is available"))
  # reads fall back to one thread, unless threads are asked for
  expect_identical(brenvolt:::thread_count(fallback = 1L), 1L)
  withr::with_options(list(brenvolt.threads = 2), expect_identical(brenvolt:::thread_count(fallback = 1L), 2L))
  withr::with_envvar(c("_R_CHECK_LIMIT_CORES_" = "TRUE"), expect_identical(brenvolt:::thread_count(), min(cores, 2L)))
  withr::with_envvar(c("_R_CHECK_LIMIT_CORES_" = "false"), expect_identical(brenvolt:::thread_count(), cores))
  withr::with_envvar(c(OMP_THREAD_LIMIT = "1"), expect_identical(brenvolt:::thread_count(), 1L))
  for (bad in list(0, -1, 1.5, NA, "2", c(1, 2), Inf)) {
    expect_error(brenvolt:::thread_count(bad), "`threads` must be a whole number between 1 and 1024", class = "brenvolt_usage_error")
  }
})
