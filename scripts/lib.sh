# Shared by the scripts in this folder. Sourcing it moves to the root of the repository.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

build_packages=(build-essential cmake ninja-build ccache pkg-config ca-certificates libboost-dev libssl-dev libfmt-dev
    libspdlog-dev libjsoncpp-dev libprotobuf-dev protobuf-compiler)
test_packages=(libgtest-dev libgmock-dev openssl curl iproute2 nftables util-linux mount)
clang_packages=(clang libclang-rt-dev)

# install_packages PACKAGE...: installs the Debian packages that are missing.
install_packages() {
    local package missing=() as_root=()
    for package in "$@"; do
        [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" = installed ] || missing+=("$package")
    done
    [ ${#missing[@]} -gt 0 ] || return 0
    [ "$(id -u)" = 0 ] || as_root=(sudo)
    echo "Installing ${missing[*]}"
    "${as_root[@]}" apt-get update -qq
    "${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -qq -y --no-install-recommends "${missing[@]}"
}

# The test bed listens on port 443 and has its own hosts file, which it may only do in namespaces of its own.
require_namespaces() {
    unshare -rnm true 2>/dev/null && return
    cat >&2 <<'TEXT'
The test bed needs a private user, network and mount namespace, and "unshare -rnm true" fails here.
  On a host:       sudo sysctl kernel.unprivileged_userns_clone=1 user.max_user_namespaces=10000
                   (where AppArmor forbids it, also kernel.apparmor_restrict_unprivileged_userns=0)
  In a container:  start it with --privileged
TEXT
    exit 1
}

# build PRESET [TARGET...]
build() {
    local preset=$1
    shift
    cmake --preset "$preset" --log-level=WARNING
    cmake --build "build/$preset" ${1:+--target "$@"}
}
