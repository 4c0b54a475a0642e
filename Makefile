# KelvroAI — build, run and test on Debian.
#   make run    installs what is missing, builds, starts the stand-in backend and the application
#   make test   installs what is missing, builds, runs every test (host, front end, end to end)

BUILD_DIR ?= build
JOBS ?= $(shell nproc)
# Extra options for the first configure of $(BUILD_DIR), e.g. -DKELVRO_DEBUG_INFO=OFF (.ci/run).
CMAKE_OPTIONS ?=
# A new build folder is laid out for Ninja; one made before keeps its generator.
GENERATOR = $(if $(wildcard $(BUILD_DIR)/CMakeCache.txt),,-G Ninja)
BACKEND_PORT ?= 5212

APT_PACKAGES := build-essential cmake ninja-build mold pkg-config git python3 ccache sqlite3 clang-format \
  libboost1.81-dev nlohmann-json3-dev libsimdjson-dev libssl-dev libcurl4-openssl-dev libzip-dev libsodium-dev \
  libsecret-1-dev libnotify-dev libbrotli-dev brotli libsqlite3-dev libglib2.0-dev \
  libwebkit2gtk-4.1-dev libgtk-3-dev libgtest-dev libgmock-dev libbenchmark-dev \
  nodejs chromium xvfb xauth dbus-x11 x11-utils openbox imagemagick minisign zip unzip xdg-utils fonts-noto-cjk openssl \
  python3-pypdf python3-docx python3-pandas python3-matplotlib python3-openpyxl clangd clang \
  libreoffice-impress-nogui libreoffice-calc-nogui python3-nbformat poppler-utils

# Only for `make fuzz`: libFuzzer and the sanitizers (clang itself checks the lock annotations
# in `make test`).
FUZZ_APT_PACKAGES := libclang-rt-14-dev llvm
FUZZ_DIR ?= build-fuzz
FUZZ_SECONDS ?= 180
FUZZ_TARGETS ?= fuzz_ipc_frame fuzz_sidecar_line fuzz_lsp_frame fuzz_zip_entry_name fuzz_upstream_stream fuzz_kept_body
# (-fsanitize=function is left out: clang 14 cannot emit it for coroutines.)
FUZZ_FLAGS := -fsanitize=address,undefined -fno-sanitize=function -fno-sanitize-recover=undefined -fsanitize=fuzzer-no-link -fno-omit-frame-pointer

.PHONY: all deps apt-deps fuzz-deps build run run-headless test fuzz clean

all: build

# Debian packages: only those not installed yet, so a prepared machine installs nothing.
define apt_install
	@missing=""; for p in $(1); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi
endef

apt-deps:
	$(call apt_install,$(APT_PACKAGES))

fuzz-deps: apt-deps
	$(call apt_install,$(FUZZ_APT_PACKAGES))

# The front end's packages: installed when package-lock.json (or package.json) changed since
# the last complete install, so an unchanged tree installs nothing (tools/npm-install.sh).
deps: apt-deps
	@tools/npm-install.sh web

build: deps
	cmake -S . -B $(BUILD_DIR) $(GENERATOR) -DCMAKE_BUILD_TYPE=RelWithDebInfo $(CMAKE_OPTIONS)
	cmake --build $(BUILD_DIR) -j$(JOBS)

# Starts the stand-in backend on 127.0.0.1:$(BACKEND_PORT), then the application window; with
# no display, the headless host, whose address can be opened in a browser.
run: build
	@tools/run.sh $(BUILD_DIR) $(BACKEND_PORT)

# The tests start Debian's python3 (with the packages installed above) ahead of any version
# manager's shims on PATH, which start far slower and may lack those packages.
test: build
	cd $(BUILD_DIR) && PATH=/usr/bin:$$PATH ctest --output-on-failure -j$(JOBS)

# libFuzzer targets for the parsers that read outside bytes, in their own clang build with
# AddressSanitizer and UndefinedBehaviorSanitizer; each runs FUZZ_SECONDS. Not part of `make test`.
# Crashes land in $(FUZZ_DIR)/fuzz/<target>/crashes, the grown corpus in .../corpus.
fuzz: fuzz-deps
	CC=clang CXX=clang++ cmake -S . -B $(FUZZ_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKELVRO_FUZZ=ON \
	  -DKELVRO_BUILD_WEB=OFF -DKELVRO_BUILD_GUI=OFF -DCMAKE_C_FLAGS="$(FUZZ_FLAGS)" -DCMAKE_CXX_FLAGS="$(FUZZ_FLAGS)" \
	  -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined -fno-sanitize=function"
	cmake --build $(FUZZ_DIR) -j$(JOBS) --target $(FUZZ_TARGETS)
	tools/fuzz.sh $(FUZZ_DIR) $(FUZZ_SECONDS) $(FUZZ_TARGETS)

clean:
	rm -rf $(BUILD_DIR) $(FUZZ_DIR) web/dist
