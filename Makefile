# The project's interface: make, make demo, make test, make bench, make reset,
# make install, make package.  Everything builds in build/ and lays out an
# installation in build/run/.

BUILD      ?= build
RUN        := $(BUILD)/run
JOBS       ?= $(shell nproc)
CMAKE_ARGS ?=
PREFIX     ?= /usr/local

.PHONY: all setup configure build tables reset demo demo-server test bench install package clean

all: build tables

setup:
	@scripts/setup.sh

$(BUILD)/build.ninja: | setup
	cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS)

configure: setup $(BUILD)/build.ninja

build: configure
	cmake --build $(BUILD) -j $(JOBS)

# Creates the demo and probe tables where they are not there yet.
tables: build
	@scripts/tables.sh $(RUN) create

# Recreates them from the sample data.
reset: build
	@scripts/tables.sh $(RUN) reset

demo: all
	@scripts/demo.sh $(RUN)

# The same demo with its tables on a PostgreSQL server: PGURL names it (a
# connection string); without it a throw-away cluster of its own is used.
PGURL ?=
demo-server: all
	@scripts/demo_server.sh $(RUN) "$(PGURL)"

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

bench: build
	@scripts/bench.sh $(BUILD)

# Installs the kit under PREFIX (DESTDIR is honoured, as usual).
install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package of the kit, in build/package/.
package: build
	cd $(BUILD) && cpack --config CPackConfig.cmake

clean:
	rm -rf $(BUILD)
