# Sourced by scripts/test and scripts/demo: installs the Debian packages the build, the
# tests and the demo need. Quiet and quick when everything is already there.
KARTOZWEB_PACKAGES=(
  g++ cmake ninja-build pkg-config
  libboost1.81-dev libboost-url1.81-dev libboost-json1.81-dev libssl-dev openssl
  libpcsclite-dev pcscd vsmartcard-vpcd libsystemd-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  python3-websockets tinyproxy microsocks nginx haproxy dbus-daemon python3-dbus python3-gi
  clang-16 libclang-rt-16-dev libfuzzer-16-dev clang-tidy-16 clang-format-16
  iproute2 faketime
  devscripts
  libseccomp-dev strace gdb
  nodejs
  chromium firefox-esr xvfb xdg-utils imagemagick
)

kartozweb_install_packages() {
  local missing=()
  for pkg in "${KARTOZWEB_PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || missing+=("$pkg")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}"
  local sudo=""
  [ "$(id -u)" -eq 0 ] || sudo="sudo"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
}
