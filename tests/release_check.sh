#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What an integrator does with a release, from this checkout's HEAD:
#   - `cmake --workflow --preset dist`, twice, at different umasks: the same
#     tarball, byte for byte, and its SHA-256 file agrees with it;
#   - unpacked into two fresh folders (no .git) of different path and
#     length, at different umasks and times: each shipped tool (dynamic
#     glibc, static glibc, static musl x86-64 and armhf) built in both gives
#     the same bytes, stripped or not;
#   - in one of them, the README's two commands: the demo, and the suite;
#   - a commit whose NEWS.md has no dated release on top makes a snapshot,
#     named by its commit, unlike any release NEWS names.
# Run from the top of a checkout; scratch goes in a mktemp -d folder, removed after.
set -euo pipefail
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
version=$(sed -n '/^## [0-9]/{s/^## \([0-9.]*\) .*/\1/p;q;}' NEWS.md)
# A release's name where NEWS.md names one first; else the snapshot's.
if sed -n '/^## /{p;q;}' NEWS.md | grep -Eq '^## [0-9]+\.[0-9]+\.[0-9]+ \([0-9]{4}-[0-9]{2}-[0-9]{2}\)$'; then
    name=korvane-dd-$version
else
    name=korvane-dd-$version+git$(git log -1 --format=%cd --date=format:%Y%m%d HEAD).$(git rev-parse --short=12 HEAD)
fi

# The tarball twice, into folders of its own (a build folder is not the checkout's).
for i in 1 2; do
    (umask "$([ $i = 1 ] && echo 022 || echo 077)"
     git clone -q . "$scratch/checkout$i"
     cd "$scratch/checkout$i" && cmake --workflow --preset dist >/dev/null)
done
tarball=$scratch/checkout1/build/dist/$name.tar.gz
cmp "$tarball" "$scratch/checkout2/build/dist/$name.tar.gz"
(cd "$(dirname "$tarball")" && sha256sum -c "$name.tar.gz.sha256" >/dev/null)
echo "release: $name.tar.gz made twice, the same bytes: $(cut -d' ' -f1 "$tarball.sha256")"

# Each shipped tool, built in two unpacked trees.
trees=("$scratch/a" "$scratch/a-much-longer-folder/of/its/own")
for i in 0 1; do
    tree=${trees[$i]}
    mkdir -p "$tree"
    tar xzf "$tarball" -C "$tree"
    (umask "$([ $i = 0 ] && echo 022 || echo 077)"
     cd "$tree/$name"
     test ! -e .git
     cmake -S . -B build/tools -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKORVANE_MUSL="x86_64;armhf" >/dev/null
     cmake --build build/tools --target korvane-dd musl-x86_64 musl-armhf >/dev/null
     cmake -S . -B build/static -DCMAKE_BUILD_TYPE=Release -DBUILD_TESTING=OFF -DKORVANE_STATIC=ON >/dev/null
     cmake --build build/static --target korvane-dd >/dev/null)
    sleep 1  # the second build a second later: nothing may take the time
done
for tool in "tools/korvane-dd strip" "static/korvane-dd strip" "tools/musl-x86_64/korvane-dd strip" \
            "tools/musl-armhf/korvane-dd arm-linux-gnueabihf-strip"; do
    # shellcheck disable=SC2086 # the path and its strip, split
    set -- $tool
    first=${trees[0]}/$name/build/$1 second=${trees[1]}/$name/build/$1
    cmp "$first" "$second"
    "$2" -o "$first.stripped" "$first"
    "$2" -o "$second.stripped" "$second"
    cmp "$first.stripped" "$second.stripped"
    echo "release: $1 the same bytes from both trees, stripped ($(stat -c %s "$first.stripped") bytes) or not"
done

# The README's two commands, in a tree that is no checkout.
cd "${trees[1]}/$name"
cmake --workflow --preset demo
cmake --workflow --preset dev

# A snapshot: the release's checkout with an "## Unreleased" on top, made
# after it. Its one tarball carries the commit's name, which no release in
# NEWS has.
cd "$scratch/checkout1"
sed -i '0,/^## /s//## Unreleased\n\n- A change after the release.\n\n&/' NEWS.md
git -c user.name=check -c user.email=check@invalid commit -qam "a change after the release"
rm -rf build/dist
cmake --workflow --preset dist >/dev/null
snapshot=$(cd build/dist && ls -- *.tar.gz)
[ "$snapshot" = "korvane-dd-$version+git$(git log -1 --format=%cd --date=format:%Y%m%d).$(git rev-parse --short=12 HEAD).tar.gz" ]
sed -n 's/^## \([0-9][0-9.]*\) .*/korvane-dd-\1.tar.gz/p' NEWS.md | while read -r released; do
    [ "$snapshot" != "$released" ] || { echo "release: the snapshot is named as release $released" >&2; exit 1; }
done
echo "release: a snapshot is $snapshot, named as no release in NEWS.md"
