# The two set-up commands: `make demo` and `make test`. Each installs what is missing first.
# Every build is a CMake preset (CMakePresets.json): release in build/, asan, tsan, fuzz and parts
# in build-NAME/. BUILD puts one elsewhere; CMAKE_ARGS adds to its configuration.
PRESET ?= release
BUILD ?= build
JOBS  ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: all build demo test bench check-asan check-tsan fuzz stress parts clean

all: build

# Set-up, configure and build: what every target starts with. $(1) is the bootstrap's mode;
# $(2), when given, the build targets (all of them otherwise).
define prepare
	@scripts/bootstrap $(1)
	@test -f $(BUILD)/build.ninja || cmake --preset $(PRESET) -B $(BUILD) $(CMAKE_ARGS)
	@cmake --build $(BUILD) -j $(JOBS) $(if $(2),--target $(2))
endef

build:
	$(call prepare,build)

# `make demo PLC=folder` previews one's own screen; RUNTIME=echo answers exchanges with their
# payload instead of the demo plant; TLS=1 serves HTTPS too (port 42342, docs/tls.md).
demo:
	$(call prepare,demo)
	@scripts/demo $(BUILD) $(if $(PLC),--plc "$(PLC)") $(if $(RUNTIME),--runtime "$(RUNTIME)") \
	  $(if $(TLS),--tls)

test:
	$(call prepare,test)
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# scripts/bench options in BENCH_ARGS (e.g. --before OLD_SERVER); BENCH_ROUNDS, BENCH_SECONDS.
bench:
	$(call prepare,bench)
	@scripts/bench --build $(BUILD) $(BENCH_ARGS)

# Sanitizer builds (clang), each in its own folder; any report fails the target
# (scripts/sanitized-ctest). docs/testing.md says more.
check-asan: PRESET = asan
check-asan: BUILD = build-asan
check-asan:
	$(call prepare,sanitize)
	@scripts/sanitized-ctest $(BUILD) -j $(JOBS)

# ThreadSanitizer: the tests where threads meet, built and run alone (OvStringTest, for one,
# replaces operator new, which ThreadSanitizer's runtime defines too).
TSAN_TESTS ?= ServiceModeTest ServiceModeEndToEndTest ServiceModeConcurrencyTest HttpSessionTest HttpMemoryTest \
              GatewayTest FileCacheTest CommandWorkerTest GatewayEndToEndTest
empty :=
space := $(empty) $(empty)
check-tsan: PRESET = tsan
check-tsan: BUILD = build-tsan
check-tsan:
	$(call prepare,sanitize,$(TSAN_TESTS))
	@scripts/sanitized-ctest $(BUILD) -j $(JOBS) -R '^($(subst $(space),|,$(strip $(TSAN_TESTS))))\.'

# libFuzzer targets (tests/fuzz), each run for FUZZ_SECONDS; FUZZ_TARGETS picks some.
FUZZ_SECONDS ?= 60
FUZZ_TARGETS ?=
fuzz: PRESET = fuzz
fuzz: BUILD = build-fuzz
fuzz:
	$(call prepare,fuzz)
	@scripts/fuzz $(BUILD) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

# Each part's library built on its own, one after another in one folder (build-parts/): a file
# that includes a header of a part it may not use does not compile (docs/architecture.md); nor
# does a relative include across parts pass (scripts/check-includes).
PARTS = velmora_sys velmora_files velmora_http velmora_gateway velmora_registration velmora_app
parts: PRESET = parts
parts: BUILD = build-parts
parts:
	@scripts/bootstrap build
	@scripts/check-includes
	@test -f $(BUILD)/build.ninja || cmake --preset $(PRESET) -B $(BUILD) $(CMAKE_ARGS)
	@for p in $(PARTS); do echo "parts: $$p"; cmake --build $(BUILD) -j $(JOBS) --target $$p || exit 1; done

# Load and fault runs on loopback, about 15 minutes (docs/testing.md).
stress:
	$(call prepare,stress)
	@scripts/stress $(BUILD)

clean:
	rm -rf $(BUILD)
