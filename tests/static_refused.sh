#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# Asked for a static executable by a toolchain that cannot link one (here a
# compiler as found where the static C library is not installed), configuring
# stops at once with a message that says what to do, rather than leaving a
# link error for the build.
#
#   static_refused.sh CMAKE SOURCE_DIR CXX
set -u
cmake=$1 source=$2 cxx=$3

tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT

cat >"$tmp/c++" <<WRAPPER
#!/usr/bin/env bash
for arg; do
    case \$arg in
    -static | -static-pie)
        echo "ld: cannot find -lc: No such file or directory" >&2
        exit 1 ;;
    esac
done
exec "$cxx" "\$@"
WRAPPER
chmod +x "$tmp/c++"

"$cmake" -S "$source" -B "$tmp/build" -DCMAKE_CXX_COMPILER="$tmp/c++" \
    -DINTRO_STATIC=ON -DBUILD_TESTING=OFF >"$tmp/out" 2>&1
status=$?
[[ $status -ne 0 ]] || {
    cat "$tmp/out" >&2
    echo "FAIL: configuring succeeded; the build would fail at link" >&2
    exit 1
}
# The message, whatever CMake wraps it in, names the way out both ways.
message=$(tr -s ' \n' ' ' <"$tmp/out")
for words in "cannot link" "Install the static C and C++ libraries" "-DINTRO_STATIC=OFF"; do
    grep -Fq -- "$words" <<<"$message" || {
        cat "$tmp/out" >&2
        echo "FAIL: the message does not say \"$words\"" >&2
        exit 1
    }
done
