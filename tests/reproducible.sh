#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the release packages twice, from two clones of this checkout's
# HEAD, with the README's commands as written, and checks that every
# package and its checksum file come out identical byte for byte.  The two
# builds differ in all that must not matter: the path, the time, the file
# system (the second clone is on /dev/shm where that is a tmpfs), the user
# (run as root, the second build is made by nobody) and the umask (022, then
# 077).
#
#   tests/reproducible.sh [PRESET...]      presets to package; default: default
set -euo pipefail

top=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
presets=("${@:-default}")

tmp=$(mktemp -d)
shm=$tmp
if [[ $(stat -f -c %T /dev/shm 2>/dev/null) == tmpfs && -w /dev/shm ]]; then
    shm=$(mktemp -d /dev/shm/intro-reproducible.XXXXXX)
fi
trap 'rm -rf "$tmp" "$shm"' EXIT
# Open to the second builder, who may be another user.
chmod 755 "$tmp" "$shm"

# build DIR: clone HEAD into DIR/intro and package every preset there.
build() {
    local script
    script="cd '$1/intro'"
    for preset in "${presets[@]}"; do
        script+=" && cmake --preset $preset && cmake --build --preset $preset"
        script+=" && cpack --preset $preset"
    done
    git clone -q "$top" "$1/intro"
    if [[ $2 == other && $(id -u) -eq 0 ]] && id nobody >/dev/null 2>&1; then
        chown -R nobody: "$1"
        echo "--- as nobody, umask 077, in $1"
        runuser -u nobody -- env HOME="$1" bash -c "umask 077 && $script" >"$1/log" 2>&1
    else
        echo "--- as $(id -un), umask $3, in $1"
        (umask "$3" && bash -c "$script") >"$1/log" 2>&1
    fi || {
        cat "$1/log" >&2
        echo "FAIL: the build in $1 failed" >&2
        exit 1
    }
}

build "$tmp/first" self 022
# Whole seconds apart, so that any time that slips into a package shows.
sleep 2
mkdir -p "$shm/second"
build "$shm/second" other 077

# What a package holds, member by member, to show where two differ.
listing() {
    case $1 in
    *.deb) dpkg-deb --info "$1" && dpkg-deb --contents "$1" ;;
    *.tar.gz) tar -tvzf "$1" ;;
    *.zip) unzip -Zv "$1" ;;
    esac
}

status=0
for preset in "${presets[@]}"; do
    first=$tmp/first/intro/build/$preset
    second=$shm/second/intro/build/$preset
    (cd "$first" && sha256sum --quiet -c ./*.sha256) || {
        echo "FAIL: a checksum file does not match its package" >&2
        status=1
    }
    for file in "$first"/*.sha256; do
        package=${file%.sha256}
        name=${package##*/}
        if cmp -s "$package" "$second/$name" && cmp -s "$file" "$second/$name.sha256"; then
            cat "$file"
        else
            echo "FAIL: $name differs between the two builds" >&2
            diff <(listing "$package") <(listing "$second/$name") >&2 || true
            status=1
        fi
    done
done
exit $status
