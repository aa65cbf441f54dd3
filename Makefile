# brondell: two commands for a newcomer, `make run` and `make test`.

PACKAGES := build-essential cmake pkg-config zlib1g-dev libpcre2-dev libssl-dev libgtest-dev libgmock-dev libbenchmark-dev curl python3 \
  clang libclang-rt-dev man-db fail2ban prometheus testssl.sh
JOBS ?= $(shell nproc)
RELEASE := build/release
SANITIZE := build/sanitize
FUZZ := build/fuzz
# Seconds each fuzz target runs; `make test` runs them for 10.
FUZZ_SECONDS ?= 60

.PHONY: deps build build-sanitize build-fuzz test test-release test-sanitize test-tsan fuzz run bench scale-out install clean

# A package that comes with a service (fail2ban) must not start it here.
deps:
	@missing=$$(for p in $(PACKAGES); do dpkg -s $$p >/dev/null 2>&1 || echo $$p; done); \
	if [ -n "$$missing" ]; then \
	  echo "Installing:" $$missing; \
	  SUDO=$$( [ "$$(id -u)" = 0 ] || echo sudo ); \
	  policy=/usr/sbin/policy-rc.d; made=; \
	  if [ ! -e $$policy ]; then printf '#!/bin/sh\nexit 101\n' | $$SUDO tee $$policy >/dev/null; $$SUDO chmod +x $$policy; made=1; fi; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	  rc=$$?; [ -n "$$made" ] && $$SUDO rm -f $$policy; [ $$rc = 0 ]; \
	fi

build: deps
	cmake -S . -B $(RELEASE) -DCMAKE_BUILD_TYPE=Release -DBRONDELL_WERROR=ON >/dev/null
	cmake --build $(RELEASE) -j $(JOBS)

build-sanitize: deps
	cmake -S . -B $(SANITIZE) -DCMAKE_BUILD_TYPE=Debug -DBRONDELL_SANITIZE=ON -DBRONDELL_WERROR=ON >/dev/null
	cmake --build $(SANITIZE) -j $(JOBS)

test-release: build
	cd $(RELEASE) && ctest --output-on-failure -j $(JOBS)

# halt_on_error makes any sanitizer report a failed test.
test-sanitize: build-sanitize
	cd $(SANITIZE) && ASAN_OPTIONS=halt_on_error=1:detect_leaks=1:abort_on_error=0 \
	  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
	  ctest --output-on-failure -j $(JOBS)

# ThreadSanitizer over the proxy with several event loops and over the
# modules that run threads of their own. A race ends the process that found
# it with status 66: a unit test binary fails, and so does the end-to-end test
# whose proxy it was, since the harness wants a clean exit on SIGTERM. The
# proxy's standard error goes to /dev/null once it runs, so every report is
# written to a file of its own and shown at the end. Some unit tests fork a
# child that starts threads while the test process has some: allowed, since a
# race there is still reported.
TSAN_UNIT_TESTS := test_cache test_base test_balancer test_gzip test_log test_net test_tls
TSAN_REPORTS := $(CURDIR)/build/tsan/reports/race
test-tsan: deps
	cmake -S . -B build/tsan -DCMAKE_BUILD_TYPE=Debug -DBRONDELL_TSAN=ON -DBRONDELL_WERROR=ON >/dev/null
	cmake --build build/tsan -j $(JOBS) --target brondell test_e2e $(TSAN_UNIT_TESTS)
	@rm -rf $(dir $(TSAN_REPORTS)) && mkdir -p $(dir $(TSAN_REPORTS)); \
	export TSAN_OPTIONS=halt_on_error=1:exitcode=66:second_deadlock_stack=1:die_after_fork=0:log_path=$(TSAN_REPORTS); \
	failed=; \
	build/tsan/test_e2e --gtest_filter='Workers.*:*Drain*:Reload.*:Tls.*' || failed="$$failed test_e2e"; \
	for t in $(TSAN_UNIT_TESTS); do build/tsan/$$t || failed="$$failed $$t"; done; \
	for r in $(TSAN_REPORTS).*; do [ -e "$$r" ] && cat "$$r"; done; \
	if [ -n "$$failed" ]; then echo "ThreadSanitizer run failed:$$failed"; exit 1; fi

# The fuzz targets only after the sanitizer tests, and briefly.
test: test-release test-sanitize test-tsan
	$(MAKE) fuzz FUZZ_SECONDS=10

# libFuzzer needs clang; the targets run side by side.
build-fuzz: deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ) -DCMAKE_BUILD_TYPE=Debug -DBRONDELL_FUZZ=ON >/dev/null
	cmake --build $(FUZZ) -j $(JOBS)

fuzz: build-fuzz
	tests/fuzz/run.sh $(FUZZ) $(FUZZ_SECONDS)

run: build
	@tools/run-demo.sh $(RELEASE)/brondell

# testssl.sh against a local TLS instance: minutes, so not part of `make test`.
tls-audit: build
	tools/tls-audit.sh $(RELEASE)/brondell

# Three instances behind HAProxy, one stopped under load: needs root, ip netns
# and haproxy (see examples/scale-out/README.md).
scale-out: build
	examples/scale-out/run.sh $(RELEASE)/brondell

bench: deps
	cmake -S . -B build/bench -DCMAKE_BUILD_TYPE=Release -DBRONDELL_BENCH=ON >/dev/null
	cmake --build build/bench -j $(JOBS)

# Debian's layout under PREFIX; the configuration goes to /etc when PREFIX is
# /usr. DESTDIR stages the tree for a package.
PREFIX ?= /usr/local
install: build
	DESTDIR="$(DESTDIR)" cmake --install $(RELEASE) --prefix "$(PREFIX)"

clean:
	rm -rf build
