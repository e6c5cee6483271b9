# Shared by the scripts in this folder. Sourcing it moves to the root of the repository.
set -euo pipefail
cd "$(dirname "${BASH_SOURCE[0]}")/.."

build_packages=(build-essential cmake ninja-build ccache pkg-config ca-certificates libboost-dev libssl-dev libfmt-dev
    libspdlog-dev libjsoncpp-dev libprotobuf-dev protobuf-compiler)
test_packages=(libgtest-dev libgmock-dev openssl curl iproute2 nftables util-linux mount)
clang_packages=(clang libclang-rt-dev)

as_root() {
    if [ "$(id -u)" = 0 ]; then "$@"; else sudo "$@"; fi
}

# install_packages PACKAGE...: installs the Debian packages that are missing, and brings ca-certificates up to date.
install_packages() {
    local package missing=()
    for package in "$@"; do
        [ "$(dpkg-query -W -f='${db:Status-Status}' "$package" 2>/dev/null)" = installed ] || missing+=("$package")
    done
    if [ ${#missing[@]} -gt 0 ]; then
        echo "Installing ${missing[*]}"
        as_root apt-get update -qq
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -qq -y --no-install-recommends "${missing[@]}"
    fi
    [[ " $* " != *" ca-certificates "* ]] || upgrade_roots
}

# The library embeds the Mozilla roots of ca-certificates, so the newest version that Debian offers is wanted, whichever
# the machine came with. Without a network the build goes on with the installed one, and warns.
upgrade_roots() {
    local installed offered
    # Package lists that were removed after the installation know of no other version.
    compgen -G '/var/lib/apt/lists/*_Packages*' >/dev/null || as_root apt-get update -qq || true
    installed=$(dpkg-query -W -f='${Version}' ca-certificates)
    offered=$(LC_ALL=C apt-cache policy ca-certificates | sed -n 's/^ *Candidate: //p')
    [ "$offered" != "$installed" ] || return 0
    echo "Upgrading ca-certificates from $installed to $offered"
    as_root apt-get update -qq &&
        as_root env DEBIAN_FRONTEND=noninteractive apt-get install -qq -y --only-upgrade ca-certificates ||
        echo "Could not upgrade ca-certificates" >&2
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
