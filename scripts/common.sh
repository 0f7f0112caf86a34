# Shared by the run and test commands: installs missing Debian packages, then configures
# and builds the project.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$top/build"

packages=(
    build-essential cmake pkg-config
    qt6-base-dev qt6-multimedia-dev
    libsndfile1-dev libsoxr-dev
    libre-dev librem-dev libspdlog-dev
    espeak-ng help2man
    fonts-dejavu-core xdg-utils
)

ensure_packages() {
    local missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "Instalando pacotes que faltam: ${missing[*]}"
    local sudo=()
    [ "$(id -u)" -eq 0 ] || sudo=(sudo)
    "${sudo[@]}" apt-get update
    DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
}

# configure [cmake options...]: configures $build.
configure() {
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
}
