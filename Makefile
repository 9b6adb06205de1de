# On Debian 12, from a clone of this repository (git and make installed):
#   sudo make deps   once, as root (no sudo? su -c 'make deps'): the Debian
#                    packages holvik needs to build and run, nothing more
#   make run         as yourself: builds into build-release/ and starts it
# For developers and CI (these install their larger sets when run as root,
# else name what is missing; `sudo make deps-test` / `deps-bench` first):
#   make test        the test build and every test (adds the test packages)
#   make bench       the benchmarks (adds their peers: squid, tinyproxy, ...)
#   make fuzz NAME=strict_json SECONDS=300   one fuzz target longer
#                    (the same as fuzz/run-fuzz NAME SECONDS)
# No set starts or enables a system service (see scripts/install-deps).

JOBS ?= $(shell nproc)

.PHONY: run test bench fuzz deps deps-test deps-bench

deps:
	scripts/install-deps run

deps-test:
	scripts/install-deps test

deps-bench:
	scripts/install-deps bench

run: deps
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOLVIK_AUTOMATION=OFF -DHOLVIK_BUILD_TESTS=OFF
	cmake --build build-release -j $(JOBS)
	./build-release/holvik-desktop

test: deps-test
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOLVIK_AUTOMATION=ON -DHOLVIK_FUZZ_JOBS=$(JOBS)
	cmake --build build -j $(JOBS)
	ctest --test-dir build --output-on-failure -j $(JOBS)

bench: deps-bench
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOLVIK_AUTOMATION=OFF -DHOLVIK_BUILD_TESTS=OFF
	cmake --build build-release -j $(JOBS) --target holvik_bench holvik_launch_bench holvik_socket_bench holvik_filtered_bench holvik_mirror_bench
	./build-release/bench/holvik_bench
	./build-release/bench/holvik_socket_bench
	./build-release/bench/holvik_mirror_bench
	# Launches are measured as an unprivileged user, as on a desktop. firejail,
	# their peer, refuses system users (nobody among them): as root, an
	# ordinary user of the benchmark's own is made once and used, twice: with
	# no runtime folder (the sandbox gets no session bus, nobody starts a bus
	# proxy) and with one and a session bus (the application starts its bus
	# proxy per launch, and so does the second bare peer).
	if [ "$$(id -u)" = 0 ]; then \
	  id -u holvik-bench >/dev/null 2>&1 || useradd --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin --user-group holvik-bench; \
	  run=/run/user/$$(id -u holvik-bench); as_bench="setpriv --reuid=holvik-bench --regid=holvik-bench --clear-groups"; \
	  if [ ! -e $$run ]; then (cd / && $$as_bench $(CURDIR)/build-release/bench/holvik_launch_bench) && \
	    install -d -o holvik-bench -g holvik-bench -m 0700 $$run && \
	    (cd / && $$as_bench dbus-run-session -- $(CURDIR)/build-release/bench/holvik_launch_bench); status=$$?; rm -rf $$run; exit $$status; \
	  else cd / && $$as_bench $(CURDIR)/build-release/bench/holvik_launch_bench; fi; \
	else ./build-release/bench/holvik_launch_bench; fi
	# The filtered network against the shared one, as an unprivileged user; as
	# root, /dev/net/tun is first made usable for every user (0666, as on a
	# desktop; these machines ship it 0600).
	if [ "$$(id -u)" = 0 ]; then chmod 0666 /dev/net/tun && cd / && setpriv --reuid=65534 --regid=65534 --clear-groups $(CURDIR)/build-release/bench/holvik_filtered_bench; else ./build-release/bench/holvik_filtered_bench; fi
	# The window (start-up, memory, clicks during an event burst) needs the
	# automation hooks, which only the test build has.
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOLVIK_AUTOMATION=ON -DHOLVIK_FUZZ_JOBS=$(JOBS)
	cmake --build build -j $(JOBS) --target holvik-desktop
	bench/run-page-bench build/holvik-desktop

NAME ?= strict_json
SECONDS ?= 300
fuzz: deps-test
	fuzz/run-fuzz $(NAME) $(SECONDS)
