# velmora free: the two everyday commands are `make run` and `make test`.
JOBS ?= $(shell nproc)

.PHONY: all deps build run test bench fuzz clean

all: build

deps:
	@scripts/install-deps

build: deps
	cmake --preset release
	cmake --build --preset release -j $(JOBS)

run: build
	scripts/run-velmora build/release

test: deps
	cmake --preset test
	cmake --build --preset test -j $(JOBS)
	ctest --preset test -j $(JOBS)

bench: deps
	cmake --preset bench
	cmake --build --preset bench -j $(JOBS)
	scripts/run-benches build/bench

# Coverage-guided fuzzing of the pack, sample-map and NCW readers (clang + libFuzzer); not part of
# test.
fuzz:
	@VELMORA_FUZZ_DEPS=1 scripts/install-deps
	src/vfs/fuzz/run_fuzz.sh build/fuzz 60
	src/sample_loader/loading/fuzz/run_fuzz.sh build/fuzz 60

clean:
	rm -rf build
