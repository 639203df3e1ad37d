# Set-up, build, run and test. Every target installs what is missing first, so
# each works on a fresh Debian 12 machine (as root or with sudo).
BUILD ?= build
JOBS ?= $(shell nproc)

.PHONY: setup frontend build run test bench screenshot preview-two clean

setup:
	bash tools/setup.sh

frontend: setup
	cd frontend && npm run build

build: frontend
	cmake -S . -B $(BUILD) -G Ninja
	cmake --build $(BUILD) -j $(JOBS)

run: build
	$(BUILD)/bin/quillmarsh

test: build
	cd frontend && npm test
	ctest --test-dir $(BUILD) --output-on-failure -j $(JOBS) --timeout 600

# The main window under Xvfb with the stand-in nodes, for the README.
screenshot: build
	xvfb-run -a -s "-screen 0 1280x800x24" dbus-run-session -- bash tools/screenshot.sh $(BUILD) docs/screenshot.png

# Two instances previewing to each other in network namespaces (needs root).
preview-two: build
	bash tools/preview-two-instances.sh $(BUILD)

bench: build
	bash bench/run.sh $(BUILD)

clean:
	rm -rf $(BUILD) frontend/dist
