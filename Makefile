# The README's commands. Each target sets the machine up and installs the package first, so each
# works on a fresh machine by itself.
R ?= R
RSCRIPT ?= Rscript

.PHONY: setup install demo test bench check sanitize memcheck setup-dev fuzz

setup:
	sh tools/setup.sh

install: setup
	$(R) CMD INSTALL --no-multiarch . >/tmp/brenvolt-install.log 2>&1 || { cat /tmp/brenvolt-install.log; exit 1; }

demo: install
	$(RSCRIPT) tools/demo.R

test: install
	$(RSCRIPT) tools/run-tests.R

# make bench SIZE=1M (10k, 200k, 1M or wide; default 200k) REPS=5
bench: install
	$(RSCRIPT) bench/run.R "$(if $(SIZE),$(SIZE),200k)" "$(if $(REPS),$(REPS),5)"

check: setup
	rm -rf /tmp/brenvolt-check && mkdir -p /tmp/brenvolt-check
	cd /tmp/brenvolt-check && $(R) CMD build $(CURDIR) && _R_CHECK_FORCE_SUGGESTS_=false $(R) CMD check --no-manual brenvolt_*.tar.gz

# Reliability runs (see README, Development). Each builds its own private copy of the package.
sanitize: setup
	sh tools/sanitize.sh

memcheck: setup setup-dev
	sh tools/memcheck.sh

# FUZZ_SECONDS per reading path (json, ndjson, dsjc, shape); FUZZ_TARGETS picks some of them.
FUZZ_SECONDS ?= 60
fuzz: setup setup-dev
	FUZZ_SECONDS=$(FUZZ_SECONDS) sh fuzz/run.sh

# valgrind and clang: developer-only tools, kept out of tools/setup.sh.
setup-dev:
	sh tools/setup-dev.sh
