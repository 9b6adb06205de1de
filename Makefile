# Two entry points for a fresh Debian 12 machine (run as root):
#   make run   - install what is missing, build, start the application
#   make test  - install what is missing, build the test build, run every test
# `make bench` runs the benchmarks; `make fuzz NAME=strict_json SECONDS=300`
# runs one fuzz target longer (the same as fuzz/run-fuzz NAME SECONDS).

JOBS ?= $(shell nproc)

.PHONY: run test bench fuzz deps

deps:
	scripts/install-deps

run: deps
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOLVIK_AUTOMATION=OFF -DHOLVIK_BUILD_TESTS=OFF
	cmake --build build-release -j $(JOBS)
	./build-release/holvik-desktop

test: deps
	cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHOLVIK_AUTOMATION=ON -DHOLVIK_FUZZ_JOBS=$(JOBS)
	cmake --build build -j $(JOBS)
	ctest --test-dir build --output-on-failure -j $(JOBS)

bench: deps
	cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=Release -DHOLVIK_AUTOMATION=OFF -DHOLVIK_BUILD_TESTS=OFF
	cmake --build build-release -j $(JOBS) --target holvik_bench holvik_launch_bench holvik_socket_bench holvik_filtered_bench
	./build-release/bench/holvik_bench
	./build-release/bench/holvik_socket_bench
	# Launches are measured as an unprivileged user, as on a desktop. firejail,
	# their peer, refuses system users (nobody among them): as root, an
	# ordinary user of the benchmark's own is made once and used.
	if [ "$$(id -u)" = 0 ]; then id -u holvik-bench >/dev/null 2>&1 || useradd --no-create-home --home-dir /nonexistent --shell /usr/sbin/nologin --user-group holvik-bench; cd / && setpriv --reuid=holvik-bench --regid=holvik-bench --clear-groups $(CURDIR)/build-release/bench/holvik_launch_bench; else ./build-release/bench/holvik_launch_bench; fi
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
fuzz: deps
	fuzz/run-fuzz $(NAME) $(SECONDS)
