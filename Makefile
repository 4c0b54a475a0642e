# KelvroAI — build, run and test on Debian.
#   make run    installs what is missing, builds, starts the stand-in backend and the application
#   make test   installs what is missing, builds, runs every test (host, front end, end to end)

BUILD_DIR ?= build
JOBS ?= $(shell nproc)
BACKEND_PORT ?= 5212

APT_PACKAGES := build-essential cmake pkg-config git python3 ccache sqlite3 \
  libboost1.81-dev nlohmann-json3-dev libssl-dev libcurl4-openssl-dev libzip-dev libsodium-dev \
  libsecret-1-dev libnotify-dev libbrotli-dev brotli libsqlite3-dev libglib2.0-dev \
  libwebkit2gtk-4.1-dev libgtk-3-dev libgtest-dev libgmock-dev libbenchmark-dev \
  nodejs chromium xvfb xauth dbus-x11 x11-utils openbox imagemagick minisign zip unzip xdg-utils fonts-noto-cjk \
  python3-pypdf python3-docx python3-pandas python3-matplotlib python3-openpyxl

.PHONY: all deps build run run-headless test clean

all: build

# Debian packages: only those not installed yet, so a prepared machine installs nothing.
deps:
	@missing=""; for p in $(APT_PACKAGES); do \
	  dpkg-query -W -f='$${Status}' $$p 2>/dev/null | grep -q "install ok installed" || missing="$$missing $$p"; \
	done; \
	if [ -n "$$missing" ]; then \
	  echo "Installing:$$missing"; \
	  SUDO=""; [ "$$(id -u)" = 0 ] || SUDO=sudo; \
	  $$SUDO apt-get update -qq && DEBIAN_FRONTEND=noninteractive $$SUDO apt-get install -y -qq $$missing; \
	fi
	@cd web && PLAYWRIGHT_SKIP_BROWSER_DOWNLOAD=1 npm ci --no-audit --no-fund --loglevel=error

build: deps
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=RelWithDebInfo
	cmake --build $(BUILD_DIR) -j$(JOBS)

# Starts the stand-in backend on 127.0.0.1:$(BACKEND_PORT), then the application window; with
# no display, the headless host, whose address can be opened in a browser.
run: build
	@tools/run.sh $(BUILD_DIR) $(BACKEND_PORT)

test: build
	cd $(BUILD_DIR) && ctest --output-on-failure -j$(JOBS)

clean:
	rm -rf $(BUILD_DIR) web/dist
