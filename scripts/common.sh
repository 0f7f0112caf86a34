# Shared by the run and test commands: installs missing Debian packages, then configures
# and builds the project.
set -euo pipefail

top=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build="$top/build"

packages=(
    build-essential cmake pkg-config
    qt6-base-dev qt6-multimedia-dev qt6-websockets-dev
    libsndfile1-dev libsoxr-dev
    libre-dev librem-dev libspdlog-dev libssl-dev
    prometheus-cpp-dev libsystemd-dev
    espeak-ng help2man
    fonts-dejavu-core xdg-utils
    python3-websockets   # the control API's Python example, which the README walks through
)

# What scripts/make-package.sh builds and checks the Debian package with, beyond the build's own
# packages: dpkg-buildpackage, dh (its compat level 13 is the package's Build-Depends) and lintian.
# The test command installs them too, for its package test.
package_tools=(debhelper dpkg-dev lintian)

# Packages whose install starts a system service of their own that the scripts stop and
# disable, when they installed the package themselves (one the user had is left alone):
# Kamailio's would listen on port 5060 of every address, the board's own port.
quiet_services=()

# Whether systemd runs this machine (a container may have systemctl without it).
systemd_running() {
    [ -d /run/systemd/system ]
}

# The programs the README has the user run once the run command has built: the console and
# its tools. The test command builds everything else too.
programs=(fxo-console softboard-say softboard-call softboard-serve softboard-prompts)

# Exit status of a script that cannot go on as this user: packages it cannot install, a
# folder it cannot write.
readonly no_rights=3

# cannot REASON: one line saying why, then the status above.
cannot() {
    echo "fxo-console: $*" >&2
    exit $no_rights
}

ensure_packages() {
    local missing=()
    for p in "${packages[@]}"; do
        dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    local as_root=()
    if [ "$(id -u)" -ne 0 ]; then
        # sudo without a password, or with one when there is a terminal to ask it on;
        # otherwise say what root must run.
        local run="como root, rode: apt-get update && apt-get install --no-install-recommends ${missing[*]}"
        command -v sudo >/dev/null || cannot "faltam pacotes e não há sudo para instalá-los; $run"
        if ! sudo -n true 2>/dev/null; then
            [ -t 0 ] || cannot "faltam pacotes e o sudo não deixa $(id -un) instalá-los sem senha; $run"
            echo "Faltam pacotes: ${missing[*]}; o sudo pede a senha para instalá-los."
            sudo -v || cannot "faltam pacotes e o sudo não deixou $(id -un) instalá-los; $run"
        fi
        as_root=(sudo)
    fi
    echo "Instalando pacotes que faltam: ${missing[*]}"
    "${as_root[@]}" apt-get update
    DEBIAN_FRONTEND=noninteractive "${as_root[@]}" apt-get install -y --no-install-recommends "${missing[@]}"
    local service
    for service in "${quiet_services[@]}"; do
        [[ " ${missing[*]} " == *" $service "* ]] && command -v systemctl >/dev/null && systemd_running || continue
        echo "O pacote $service iniciou um serviço do sistema que ocuparia a porta 5060 da placa; parando e desativando-o (systemctl disable --now $service)"
        "${as_root[@]}" systemctl disable --now "$service" || true
    done
}

# continue_as_user ARGS...: started with sudo, the script has installed what it needed as
# root; it starts again as the user who asked, so that the build and what the program
# writes are that user's and never root's.
continue_as_user() {
    [ "$(id -u)" -eq 0 ] && [ -n "${SUDO_USER:-}" ] && [ "$SUDO_USER" != root ] || return 0
    runuser -u "$SUDO_USER" -- test -w "$top" \
        || cannot "$SUDO_USER não pode escrever em $top; rode sem sudo, numa cópia sua do repositório"
    echo "Pacotes prontos; o build segue como $SUDO_USER" >&2
    exec runuser -u "$SUDO_USER" -- "$0" "$@"
}

# configure [cmake options...]: configures $build.
configure() {
    if [ -e "$build" ] && { [ ! -w "$build" ] || { [ -e "$build/CMakeCache.txt" ] && [ ! -w "$build/CMakeCache.txt" ]; }; }; then
        cannot "$build é de outro usuário (de uma execução com sudo?) e $(id -un) não pode escrever nela; apague-a: sudo rm -rf $build"
    fi
    cmake -S "$top" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
}

# build_programs: builds what the run command gives the user (see programs).
build_programs() {
    cmake --build "$build" --target "${programs[@]}" -j"$(nproc)"
}
