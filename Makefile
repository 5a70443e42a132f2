# The README's commands. Each target sets the machine up and installs the package first, so each
# works on a fresh machine by itself. demo, test and bench install into a private library under the
# build tree (LIB), never into the user's; `make install` is the one that installs for the user.
R ?= R
RSCRIPT ?= Rscript
LIB ?= $(CURDIR)/.dev-lib/make

.PHONY: setup install lib demo test bench check check-cran buffer-check cross-compile sanitize memcheck setup-dev fuzz

setup:
	sh tools/setup.sh

# Into the user's R library.
install: setup
	$(R) CMD INSTALL --no-multiarch . >/tmp/brenvolt-install.log 2>&1 || { cat /tmp/brenvolt-install.log; exit 1; }

# Into the private library LIB, from a copy of the tree (no object files left in src/).
lib: setup
	sh tools/dev-install.sh "$(LIB)"

demo: lib
	R_LIBS="$(LIB)" $(RSCRIPT) tools/demo.R

test: lib
	R_LIBS="$(LIB)" $(RSCRIPT) tools/run-tests.R

# make bench SIZE=1M (10k, 200k, 1M or wide; default 200k) REPS=5 [CASES=a,b,... or all]
bench: lib
	R_LIBS="$(LIB)" $(RSCRIPT) bench/run.R "$(if $(SIZE),$(SIZE),200k)" "$(if $(REPS),$(REPS),5)" "$(CASES)"

# R CMD check of the built tarball: DESCRIPTION, NAMESPACE, documentation, examples and the test
# suite as CRAN runs it (tests behind skip_on_cran() skipped). check-cran adds --as-cran, without the
# checks that need the network (CRAN's incoming checks; file timestamps are compared with the
# local clock, not one fetched from the network).
check: setup
	sh tools/check.sh --no-manual

check-cran: setup setup-dev
	_R_CHECK_CRAN_INCOMING_REMOTE_=false _R_CHECK_SYSTEM_CLOCK_=false sh tools/check.sh --no-manual --as-cran

# The NDJSON writer's byte buffer, driven by a small C++ program built from the writer's sources.
buffer-check: setup
	$(RSCRIPT) tools/byte-buf-check.R

# Every source file compiled (no link) for Windows with MinGW-w64 and with clang and libc++, warnings
# as errors on our own files: the platforms CRAN checks beyond Linux.
cross-compile: setup setup-dev
	sh tools/cross-compile.sh

# Reliability runs (see README, Development). Each builds its own private copy of the package.
sanitize: setup
	sh tools/sanitize.sh
	BRENVOLT_SANITIZER=thread sh tools/sanitize.sh threads

memcheck: setup setup-dev
	sh tools/memcheck.sh

# FUZZ_SECONDS per reading path (json, ndjson, dsjc, shape); FUZZ_TARGETS picks some of them.
FUZZ_SECONDS ?= 60
fuzz: setup setup-dev
	FUZZ_SECONDS=$(FUZZ_SECONDS) sh fuzz/run.sh

# valgrind, clang, libc++, MinGW-w64 and checkbashisms: developer-only tools, kept out of tools/setup.sh.
setup-dev:
	sh tools/setup-dev.sh
