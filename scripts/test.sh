#!/usr/bin/env bash
# The whole test suite: a normal build and a build with AddressSanitizer and
# UndefinedBehaviorSanitizer, each with every test (root-sandbox tests
# included); a ThreadSanitizer build of the daemon, queue, channel and client
# tests; and a bounded run of every fuzz target (scripts/fuzz.sh).
set -euo pipefail
cd "$(dirname "$0")/.."
. scripts/lib/steps.sh
jobs=$(nproc)
# What apt, dpkg, CMake and Ninja print goes to the log, one line per step;
# the log's end is shown when a step fails. The tests' own output follows.
mkdir -p build
log=build/test-setup.log
: >"$log"
echo "Setting up (output in $log)"
step "$log" "Installing the Debian packages the build and the tests need" scripts/install-deps.sh

step "$log" "Configuring the build" cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
step "$log" "Building" ninja -C build -j"$jobs"
(cd build && ctest --output-on-failure -j"$jobs")

step "$log" "Configuring the sanitizer build" \
  cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZELKAKIV_SANITIZE=ON -DZELKAKIV_BUILD_BENCH=OFF
step "$log" "Building with the sanitizers" ninja -C build-asan -j"$jobs"
(cd build-asan && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1 \
   ctest --output-on-failure -j"$jobs")

# ThreadSanitizer: the tests where threads meet (the daemon's connections and
# its serial queue, the request channel, the client, the bundle hasher). The tests that trace a
# process are left out: ThreadSanitizer's runtime cannot run under ptrace. So
# are the two whose clients must send within the channel's 5 s request time
# while ThreadSanitizer makes every process many times slower (200 clients at
# once, a 4 MiB batch); the other builds run them.
tsan_tests=(serial_queue_test helper_service_test helper_channel_test request_server_test daemon_test
            client_command_line_test client_batch_file_test client_helper_calls_test client_units_test
            client_daemon_test parallel_hasher_test)
step "$log" "Configuring the ThreadSanitizer build" \
  cmake -S . -B build-tsan -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DZELKAKIV_TSAN=ON -DZELKAKIV_BUILD_BENCH=OFF
step "$log" "Building with ThreadSanitizer" ninja -C build-tsan -j"$jobs" zelkakiv-sandbox "${tsan_tests[@]}"
(cd build-tsan && TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 \
   GTEST_FILTER='-*TwoHundredClientsAtOnce*:*TheLargestBatchFileTheClientTakesIsCarriedOut*' \
   ctest --output-on-failure -j"$jobs" -R "^($(IFS='|'; echo "${tsan_tests[*]}"))\$")

# Every fuzz target over its corpus, then a short bounded run of each.
scripts/fuzz.sh 15
