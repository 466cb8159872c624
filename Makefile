# Entry points. Each installs what the machine lacks (Debian packages), then
# configures, builds and runs.
#   make demo   simulated modules under Wine, driven through the real DLL
#   make check  the fast loop, well under a minute on a built tree: the native
#               unit tests plain and with ASan+UBSan, the Python package's and
#               the .NET package's tests against the simulation build
#   make test   every test, in this order: check; the native unit tests under
#               TSan (test-tsan), libFuzzer (test-fuzz) and valgrind
#               (test-valgrind); the 32-bit and 64-bit Windows builds under
#               Wine (test-wine); the Python wheels installed and run
#               (test-python); the NuGet package in a new console project and
#               self-contained under Wine (test-dotnet); make dist with its
#               checks, and the same bytes from a second clone (test-repro)
#   make dist   build/dist/tavro-VERSION/ (a release) or
#               tavro-VERSION-snapshot-DATE-COMMIT/ (between releases, as
#               CHANGELOG.md says) and its .zip: both architectures' DLLs,
#               their PDBs, import libraries, pkg-config files, tavro-cli and tavro-view,
#               headers, docs, examples, changelog, licence; then checks the
#               .zip as a user meets it (every line of its README run as
#               written); beside it the Python package's two wheels and the
#               NuGet package; make test-repro makes them again elsewhere
#               and compares the bytes
#   make bench  the benchmarks (bench/): decoder natively; under Wine the
#               transfers of the 32-bit and 64-bit DLLs, and a reader beside
#               refreshes, the refresh, the lock and tavro-cli list of the
#               32-bit ones; prints one table (docs/PERFORMANCE.md);
#               then the Python package's write and read beside bare ctypes,
#               and the .NET package's beside its declarations (bench-dotnet)
.PHONY: all deps native sanitize win32 win64 check test test-native test-wine dist demo clean

JOBS ?= $(shell nproc)
MAKEFLAGS += --no-print-directory
CMAKE_QUIET = >/dev/null
# Configures build tree $(1) with the options that follow, once: later builds
# reconfigure by themselves when a CMake file changes.
configure = test -f $(1)/CMakeCache.txt || cmake -S . -B $(1) $(2) $(CMAKE_QUIET)
# The template Wine prefix that every Windows build tree's tests copy (and
# the benchmarks): made once, about 20 MB (tests/wine/e2e_prefix.sh).
WINE_TEMPLATE = $(CURDIR)/build/wine-template

all: native win32 win64

deps:
	@bash scripts/install-deps.sh

native: deps
	@$(call configure,build/native,-DCMAKE_BUILD_TYPE=Debug)
	@cmake --build build/native -j $(JOBS)

sanitize: deps
	@$(call configure,build/sanitize,-DCMAKE_BUILD_TYPE=Debug -DTAVRO_SANITIZE=ON)
	@cmake --build build/sanitize -j $(JOBS)

win32: deps
	@$(call configure,build/win32,-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release -DTAVRO_WINE_TEMPLATE=$(WINE_TEMPLATE))
	@cmake --build build/win32 -j $(JOBS)

win64: deps
	@$(call configure,build/win64,-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DCMAKE_BUILD_TYPE=Release -DTAVRO_WINE_TEMPLATE=$(WINE_TEMPLATE))
	@cmake --build build/win64 -j $(JOBS)

test-native: native sanitize
	ctest --test-dir build/native --output-on-failure -j $(JOBS)
	ctest --test-dir build/sanitize --output-on-failure -j $(JOBS)

# The fast loop: what it runs side by side once the trees are built, its
# output kept together by part.
check: native sanitize
	@$(MAKE) -j 3 --output-sync=target test-native check-python check-dotnet

# Every test, the fast stage (what check runs) first, so that a broken unit
# test fails early; each stage runs once.
test: test-native check-python check-dotnet test-tsan test-fuzz test-valgrind test-wine test-python test-dotnet \
      test-repro

# wine hands the 64-bit programs to wine64.
test-wine: win32 win64
	ctest --test-dir build/win32 --output-on-failure -j $(JOBS)
	ctest --test-dir build/win64 --output-on-failure -j $(JOBS)


# Fuzzing (clang, libFuzzer, with ASan and UBSan): each target runs for
# FUZZ_SECONDS from its corpus in tests/fuzz/corpus, which it only reads,
# and prints one line of figures.
FUZZ_SECONDS ?= 20
fuzz: deps
	@$(call configure,build/fuzz,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DTAVRO_FUZZ=ON)
	@cmake -S . -B build/fuzz -DTAVRO_FUZZ_SECONDS=$(FUZZ_SECONDS) $(CMAKE_QUIET)
	@cmake --build build/fuzz -j $(JOBS) --target fuzz_targets

test-fuzz: fuzz
	ctest --test-dir build/fuzz -L fuzz --output-on-failure -j $(JOBS)
	@cat build/fuzz/tests/fuzz/*.work/summary

# The native unit tests under valgrind memcheck, on the plain build (valgrind
# and the sanitizers do not mix): any memory error or leak fails.
VALGRIND = valgrind --quiet --error-exitcode=1 --leak-check=full --errors-for-leak-kinds=definite,indirect
test-valgrind: native
	$(VALGRIND) build/native/tests/unit/unit_tavro_dll --gtest_brief=1
	$(VALGRIND) build/native/tests/unit/unit_tavro --gtest_brief=1

.PHONY: fuzz test-fuzz test-valgrind

# The Python package (bindings/python) with Debian's own Python: its wheels
# from the 32-bit and 64-bit DLLs, then pytest against the simulation build
# (build/native/simlib) and the installed wheels. pytest fails on its own
# when it collects no test (exit status 5), and so does this target. No
# bytecode is written into the source tree.
PYTHON = /usr/bin/python3
PYTEST = PYTHONDONTWRITEBYTECODE=1 TAVRO_SIM_DIR=$(CURDIR)/build/native/simlib \
  TAVRO_WHEELS=$(CURDIR)/build/python/wheels $(PYTHON) -m pytest -q -p no:cacheprovider
check-python: native
	$(PYTEST) bindings/python/tests --ignore=bindings/python/tests/test_wheel.py
test-python-wheels: native win32 win64
	@bash scripts/python-wheels.sh build/win32 build/win64 build/python/wheels >/dev/null
	$(PYTEST) bindings/python/tests/test_wheel.py
test-python: check-python test-python-wheels

.PHONY: check-python test-python-wheels test-python

# The native unit tests under ThreadSanitizer (a tree of its own: it does not
# mix with ASan). Any report fails the test that made it, at once.
TSAN_FLAGS = -fsanitize=thread -fno-omit-frame-pointer
tsan: deps
	@$(call configure,build/tsan,-DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_C_FLAGS="$(TSAN_FLAGS)" -DCMAKE_CXX_FLAGS="$(TSAN_FLAGS)" -DCMAKE_EXE_LINKER_FLAGS=-fsanitize=thread -DCMAKE_SHARED_LINKER_FLAGS=-fsanitize=thread)
	@cmake --build build/tsan -j $(JOBS) --target unit_tavro_dll unit_tavro

test-tsan: tsan
	TSAN_OPTIONS="halt_on_error=1 exitcode=66 second_deadlock_stack=1" ctest --test-dir build/tsan --output-on-failure -j $(JOBS)

.PHONY: tsan test-tsan


# The docs' picture of tavro-view (docs/tavro-view.png): the screenshot its
# test of a stroke takes (e2e_view_stroke on the 64-bit build, under Xvfb),
# so that the docs show what the program really draws.
docs-screenshot: win64
	ctest --test-dir build/win64 -R e2e_view_stroke --output-on-failure
	cp build/win64/view-shots/tavro-view.png docs/tavro-view.png
.PHONY: docs-screenshot

# Release builds of their own (build/bench/), so that a benchmark never
# waits on, or disturbs, a test build.
bench: deps
	@$(call configure,build/bench/native,-DCMAKE_BUILD_TYPE=Release)
	@cmake --build build/bench/native -j $(JOBS) --target decode_bench tavrosim_dll
	@$(call configure,build/bench/win32,-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release)
	@cmake --build build/bench/win32 -j $(JOBS) --target wine_bench
	@$(call configure,build/bench/win64,-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-x86_64.cmake -DCMAKE_BUILD_TYPE=Release)
	@cmake --build build/bench/win64 -j $(JOBS) --target wine_bench
	@bash bench/run.sh build/bench/native build/bench/win32 build/bench/win64 $(WINE_TEMPLATE)
	@echo
	@$(PYTHON) bench/python_bench.py build/bench/native/simlib/libtavrosim_dll.so
.PHONY: bench

# The .NET package (bindings/dotnet): its xunit tests against both editions
# over the simulated platform (build/native/simlib); then, from the folder
# make dist writes (build/dist, Tavro.Net.VERSION.nupkg beside the zip), a new
# console project with README's lines on it, and a Windows program on it
# under Wine, self-contained for win-x86 and win-x64, on the real DLLs and
# modsim.
check-dotnet: native
	bash bindings/dotnet/run_tests.sh build/native
test-dotnet-dist: native dist
	bash bindings/dotnet/consumer_test.sh build/dist build/native build/dotnet/consumer
	bash bindings/dotnet/wine_test.sh build/dist build/win32 build/win64 build/dotnet/wine
test-dotnet: check-dotnet test-dotnet-dist


# A 16-byte write and read through the package beside bare declarations of
# the handle exports, and 16 idle ReadTouchesAsync loops beside a 50 ms
# read loop, natively on the Release simulation build.
bench-dotnet: deps
	@$(call configure,build/bench/native,-DCMAKE_BUILD_TYPE=Release)
	@cmake --build build/bench/native -j $(JOBS) --target tavrosim_dll
	@bash bench/dotnet/run.sh build/bench/native

bench: bench-dotnet
.PHONY: check-dotnet test-dotnet-dist test-dotnet bench-dotnet

dist: win32 win64
	@bash scripts/dist.sh build/win32 build/win64 build/dist

# The same bytes from a second checkout in another folder: what ships built
# again there (scripts/repro_check.sh), each file of the zip, the wheels and
# the NuGet packages compared with build/dist's.
# Before it, how make dist tells a release from a snapshot
# (tests/dist/dist_info_test.sh).
test-repro: dist
	@bash tests/dist/dist_info_test.sh
	@bash scripts/repro_check.sh build/dist build/repro $(JOBS)

.PHONY: test-repro

# The demo builds quietly: its own output is what a newcomer reads.
demo: deps
	@$(call configure,build/win32,-DCMAKE_TOOLCHAIN_FILE=cmake/mingw-i686.cmake -DCMAKE_BUILD_TYPE=Release)
	@echo "building the 32-bit DLLs, the simulator and tavro-cli (log: build/win32/build.log)"
	@cmake --build build/win32 -j $(JOBS) >build/win32/build.log 2>&1 || { tail -n 40 build/win32/build.log; exit 1; }
	@bash scripts/demo.sh build/win32

clean:
	rm -rf build
