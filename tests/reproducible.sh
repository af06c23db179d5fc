#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Builds the release twice from this checkout's HEAD, in two forms of its
# sources, and checks that every package and its checksum file come out
# identical byte for byte:
#   - first from a clone, as root (or whoever runs this), umask 022, with the
#     README's commands; that clone also makes the source tarball, twice,
#     which must give the same bytes and hold exactly the committed files;
#   - then from that tarball, unpacked where git is not a checkout and
#     cannot be run, on /dev/shm where that is a tmpfs, seconds later, under
#     umask 077, as nobody where this runs as root; there every case of
#     the builds for this system runs too before the packages are made, and
#     the builds for another (a toolchain file, an emulator in front of
#     their tests) are built and packaged alone, as their tests ran in the
#     first build's folder.
#
#   tests/reproducible.sh [--first DIR] [PRESET...]
#
# PRESET: each preset whose packages are compared; default: default.
# cross:NAME stands for the preset cross with DEB_HOST_ARCH=NAME, whose
# packages are in build/NAME.
#
# --first DIR takes the first build from DIR rather than making it again:
# a checkout of this HEAD, its committed files unchanged, where every
# PRESET was configured, built and packaged with the README's commands, as
# root (or whoever runs this), under umask 022, before any test ran in its
# folder, as CI makes its own (.ci/run).  Only the source tarball is made
# there, twice.
set -euo pipefail

top=$(git -C "$(dirname "$0")" rev-parse --show-toplevel)
built=""
if [[ ${1:-} == --first ]]; then
    built=$(cd "${2:?--first needs a folder}" && pwd)
    shift 2
fi
presets=("${@:-default}")

# For a word of the command line: the words that go before cmake and cpack
# (env_of), the preset's name (preset_of), and the folder of its build under
# build/ (folder_of).
env_of() {
    if [[ $1 == cross:* ]]; then
        echo "env DEB_HOST_ARCH=${1#cross:}"
    fi
}
preset_of() { echo "${1%%:*}"; }
folder_of() { echo "${1#cross:}"; }

tmp=$(mktemp -d)
shm=$tmp
if [[ $(stat -f -c %T /dev/shm 2>/dev/null) == tmpfs && -w /dev/shm ]]; then
    shm=$(mktemp -d /dev/shm/intro-reproducible.XXXXXX)
fi
trap 'rm -rf "$tmp" "$shm"' EXIT
# Open to the second builder, who may be another user.
chmod 755 "$tmp" "$shm"

fail() {
    echo "FAIL: $*" >&2
    exit 1
}

# run DIR USER UMASK SCRIPT: runs SCRIPT in DIR, logging to DIR/log.
run() {
    echo "--- as $2, umask $3, in $1"
    if [[ $2 == "$(id -un)" ]]; then
        (cd "$1" && umask "$3" && bash -c "$4") >"$1/log" 2>&1
    else
        chown -R "$2:" "$1"
        runuser -u "$2" -- env HOME="$1" PATH="$PATH" bash -c "cd '$1' && umask $3 && $4" >"$1/log" 2>&1
    fi || {
        cat "$1/log" >&2
        fail "the build in $1 failed"
    }
    # All that the build said, for whoever runs this to judge its warnings.
    cat "$1/log"
}

# The first build, from a clone, with the README's commands: made here, or
# taken from the folder given with --first, which must be what a clone
# would be and hold each preset's packages.
first=$tmp/first
mkdir "$first"
packages=""
if [[ -n $built ]]; then
    clone=$built
    [[ $(git -C "$clone" rev-parse HEAD) == "$(git -C "$top" rev-parse HEAD)" ]] ||
        fail "$clone is not at this checkout's commit"
    [[ -z $(git -C "$clone" status --porcelain --untracked-files=no) ]] ||
        fail "$clone has changes to its committed files"
    for preset in "${presets[@]}"; do
        folder=$clone/build/$(folder_of "$preset")
        compgen -G "$folder/*.sha256" >/dev/null || fail "$folder holds no packages"
        # What umask 022 gives a folder that CMake makes.
        [[ $(stat -c %a "$folder") == 755 ]] || fail "$folder was not made under umask 022"
    done
else
    clone=$first/intro
    git clone -q "$top" "$clone"
    for preset in "${presets[@]}"; do
        env=$(env_of "$preset") name=$(preset_of "$preset")
        packages+=" && $env cmake --preset $name && $env cmake --build --preset $name && $env cpack --preset $name"
    done
fi
# The source tarball is made, moved aside, and made again after any
# packages made here; it is moved by its own name, as packages made
# earlier lie beside it.
dist="cmake --build --preset default --target dist"
script="cd '$clone' && cmake --preset default && $dist && mkdir '$first/dist'"
script+=" && version=\$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' build/default/CMakeCache.txt)"
script+=" && mv build/default/intro-\$version.tar.gz build/default/intro-\$version.tar.gz.sha256 '$first/dist'"
script+="$packages && $dist"
run "$first" "$(id -un)" 022 "$script"

tarball=$(cd "$first/dist" && echo intro-*.tar.gz)
(cd "$first/dist" && sha256sum --quiet -c "$tarball.sha256") || fail "$tarball does not match its checksum"
for file in "$tarball" "$tarball.sha256"; do
    cmp -s "$first/dist/$file" "$clone/build/default/$file" ||
        fail "two source tarballs of one commit differ"
done
diff <(tar -tzf "$first/dist/$tarball" | sed -n 's,^[^/]*/,,; /[^/]$/p' | sort) \
    <(git -C "$clone" ls-files | sort) >&2 ||
    fail "$tarball does not hold exactly the committed files"
cat "$first/dist/$tarball.sha256"

# The second, from the tarball, where git is not to be run: a stand-in
# that says it was called fails the check.
second=$shm/second
mkdir -p "$second/bin"
tar -xzf "$first/dist/$tarball" -C "$second"
cat >"$second/bin/git" <<STANDIN
#!/bin/sh
echo "git \$*" >>"$second/git-was-run"
exit 1
STANDIN
chmod 755 "$second/bin/git"
script="export PATH=$second/bin:\$PATH && cd ${tarball%.tar.gz}"
for preset in "${presets[@]}"; do
    env=$(env_of "$preset") name=$(preset_of "$preset")
    # A build for another system, whose tests run under an emulator.
    if grep -q '^CMAKE_TOOLCHAIN_FILE:[^=]*=.' \
        "$clone/build/$(folder_of "$preset")/CMakeCache.txt"; then
        script+=" && $env cmake --preset $name && $env cmake --build --preset $name"
    else
        script+=" && $env cmake --workflow --preset $name"
    fi
    script+=" && $env cpack --preset $name"
done
sleep 2 # whole seconds apart, so that any time that slips into a package shows
if [[ $(id -u) -eq 0 ]] && id nobody >/dev/null 2>&1; then
    run "$second" nobody 077 "$script"
else
    run "$second" "$(id -un)" 077 "$script"
fi
[[ ! -e $second/git-was-run ]] || fail "the build from the tarball ran git: $(cat "$second/git-was-run")"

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
    one=$clone/build/$(folder_of "$preset")
    two=$second/${tarball%.tar.gz}/build/$(folder_of "$preset")
    (cd "$one" && sha256sum --quiet -c ./*.sha256) || {
        echo "FAIL: a checksum file does not match its package" >&2
        status=1
    }
    for file in "$one"/*.sha256; do
        package=${file%.sha256}
        name=${package##*/}
        [[ $name == "$tarball" ]] && continue
        if cmp -s "$package" "$two/$name" && cmp -s "$file" "$two/$name.sha256"; then
            cat "$file"
        else
            echo "FAIL: $name differs between the clone and the tarball" >&2
            diff <(listing "$package") <(listing "$two/$name") >&2 || true
            status=1
        fi
    done
done
exit $status
