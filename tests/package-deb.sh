#!/usr/bin/env bash
# Builds the Debian package into a folder of its own, checks what it holds,
# unpacks it and runs the unpacked programs: a missing install rule, a wrong
# run path or a simulator left on the system's library path fails here, not
# on a lab PC.
# The C interface comes as two packages beside it, libvorlin1 and
# libvorlin-dev: a program is built against the unpacked pair and run.
#   package-deb.sh CPACK CPACK_CONFIG NAME VERSION PRIVATE_LIBDIR HAVE_CLI LIBDIR
set -euo pipefail
cpack=$1 config=$2 name=$3 version=$4 private_libdir=$5 have_cli=$6 libdir=$7

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
# The unpacked programs' locks and markers go to a folder of the test's own.
export VORLIN_FLASH_SHARED_DIR=$work/shared
fail() {
  echo "FAIL: $*" >&2
  exit 1
}

arch=$(dpkg --print-architecture)
if ! "$cpack" -G DEB --config "$config" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log" >&2
  fail "cpack could not build the package"
fi
deb=$work/out/${name}_${version}_${arch}.deb
[ -f "$deb" ] || fail "expected $(basename "$deb"), cpack made: $(cd "$work/out" && echo *.deb)"

echo "== control"
dpkg-deb -f "$deb"
field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = "$name" ] || fail "Package is '$(field Package)'"
[ "$(field Version)" = "$version" ] || fail "Version is '$(field Version)'"
[ "$(field Architecture)" = "$arch" ] || fail "Architecture is '$(field Architecture)'"
[ "$(field Section)" = electronics ] || fail "Section is '$(field Section)'"
[ -n "$(field Maintainer)" ] || fail "no Maintainer"
# Computed by dpkg-shlibdeps from what the programs link.
# qt6-qpa-plugins and fonts-dejavu-core are named by hand: the platform plugin
# and the map's font are loaded at run time.
for lib in libc6 libstdc++6 libqt6core6 libqt6gui6 libqt6widgets6 qt6-qpa-plugins fonts-dejavu-core; do
  field Depends | tr ',' '\n' | awk '{ print $1 }' | grep -qxF "$lib" || fail "Depends lacks $lib"
done

echo "== maintainer scripts"
# The postinst makes the shared folder of locks and markers open to all and
# sticky; a purge takes it away.
dpkg-deb -e "$deb" "$work/control"
for script in postinst postrm; do
  [ -x "$work/control/$script" ] || fail "no executable $script in the package"
done
mkdir -p "$work/dpkg-root"
DPKG_ROOT=$work/dpkg-root "$work/control/postinst" configure || fail "postinst configure failed"
mode=$(stat -c %a "$work/dpkg-root/var/lib/vorlin-flash") || fail "postinst made no /var/lib/vorlin-flash"
[ "$mode" = 1777 ] || fail "/var/lib/vorlin-flash has mode $mode, not 1777"
DPKG_ROOT=$work/dpkg-root "$work/control/postrm" purge || fail "postrm purge failed"
[ ! -e "$work/dpkg-root/var/lib/vorlin-flash" ] || fail "a purge left /var/lib/vorlin-flash"

echo "== files"
sim=usr/$private_libdir/libzendra-sim.so
expected=(
  "usr/bin/vorlin-flash-uploader"
  "usr/bin/vorlin-flash-station"
  "$sim"
  "usr/share/applications/vorlin-flash-uploader.desktop"
  "usr/share/applications/vorlin-flash-station.desktop"
  "usr/share/doc/$name/changelog.gz"
  "usr/share/doc/$name/copyright"
  "usr/share/icons/hicolor/scalable/apps/vorlin-flash-uploader.svg"
  "usr/share/man/man1/vorlin-flash-uploader.1.gz"
  "usr/share/man/man1/vorlin-flash-station.1.gz"
  "usr/share/metainfo/org.vorlin.flashuploader.metainfo.xml"
)
if [ "$have_cli" = 1 ]; then
  expected+=("usr/bin/vorlin-flash" "usr/share/man/man1/vorlin-flash.1.gz"
    "usr/lib/systemd/user/vorlin-flash.service" "usr/lib/systemd/user/vorlin-flash.socket")
fi
# The Ansible collection as the source tree has it, and the labgrid driver.
source_dir=$(cd "$(dirname "$0")/.." && pwd)
collection=contrib/ansible/ansible_collections/vorlin/flash
while IFS= read -r file; do
  expected+=("usr/share/ansible/collections/ansible_collections/vorlin/flash/${file#"$source_dir/$collection/"}")
done < <(find "$source_dir/$collection" -type f ! -path '*__pycache__*' ! -name '*.pyc')
expected+=("usr/share/$name/labgrid/vorlin_labgrid.py")
printf '%s\n' "${expected[@]}" | sort >"$work/expected"
# Everything but directories, without the leading "./".
dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort >"$work/actual"
cat "$work/actual"
diff -u "$work/expected" "$work/actual" || fail "the package's files differ from the expected list"
case "$sim" in
  usr/lib/*/vorlin/* | usr/lib/vorlin/*) ;;
  *) fail "the simulator must lie in a private folder, not in $sim" ;;
esac

root=$work/root
dpkg-deb -x "$deb" "$root"

echo "== run paths"
# The programs find Qt on the system's path and dlopen the board library by
# the name they are given; a run path to the build tree or the private folder
# would hide a broken install.
for elf in "$root"/usr/bin/* "$root/$sim"; do
  if readelf -d "$elf" | grep -E 'R(UN)?PATH'; then
    fail "$elf carries a run path"
  fi
done

echo "== window program"
window=$root/usr/bin/vorlin-flash-uploader
if out=$(env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen \
  ZENDRA_LIBRARY="$root/no-such-board-library.so" "$window" 2>&1); then
  fail "the window program started without its board library"
fi
echo "$out"
grep -q 'Cannot load the board library' <<<"$out" || fail "no refusal message without the board library"
# With the unpacked simulator it must come up and stay up until stopped.
status=0
env -u DISPLAY -u WAYLAND_DISPLAY QT_QPA_PLATFORM=offscreen ZENDRA_LIBRARY="$root/$sim" \
  timeout 3 "$window" >"$work/window.log" 2>&1 || status=$?
cat "$work/window.log"
[ "$status" -eq 124 ] || fail "the window program ended with status $status on the unpacked simulator"

if [ "$have_cli" = 1 ]; then
  echo "== command line"
  cli=$root/usr/bin/vorlin-flash
  out=$("$cli" --version) || fail "vorlin-flash --version failed"
  echo "$out"
  grep -qF "$version" <<<"$out" || fail "vorlin-flash --version does not say $version"
  out=$(env -u ZENDRA_LIBRARY ZENDRA_SIM_BOARDS=2 "$cli" --library "$root/$sim" list) ||
    fail "vorlin-flash list failed on the unpacked simulator"
  echo "$out"
  for board in "Simulated Board 0" "Simulated Board 1"; do
    grep -qF "$board" <<<"$out" || fail "vorlin-flash list does not show $board"
  done
fi

echo "== engines"
if command -v ansible-doc >/dev/null; then
  ANSIBLE_COLLECTIONS_PATH=$root/usr/share/ansible/collections ansible-doc vorlin.flash.write >"$work/doc.txt" ||
    fail "ansible-doc does not find vorlin.flash.write in the package"
  grep -q "^> VORLIN.FLASH.WRITE " "$work/doc.txt" || fail "ansible-doc vorlin.flash.write shows no title"
fi
if /usr/bin/python3 -c 'import labgrid' 2>/dev/null; then
  PYTHONPATH=$root/usr/share/$name/labgrid /usr/bin/python3 -c 'import vorlin_labgrid' ||
    fail "the labgrid driver does not import"
fi

echo "== shipped metadata"
for desktop in "$root"/usr/share/applications/*.desktop; do
  out=$(desktop-file-validate "$desktop" 2>&1) || true
  [ -z "$out" ] || fail "desktop-file-validate: $out"
done
for page in "$root"/usr/share/man/man1/*.1.gz; do
  out=$(MANWIDTH=80 man --warnings -E UTF-8 -l -Tutf8 "$page" 2>&1 >/dev/null) || true
  [ -z "$out" ] || fail "man warnings in $(basename "$page"): $out"
done
appstreamcli validate-tree --no-net "$root" || fail "appstreamcli finds faults in the metadata"

echo "== libvorlin1 and libvorlin-dev"
lib_deb=$work/out/libvorlin1_${version}_${arch}.deb
dev_deb=$work/out/libvorlin-dev_${version}_${arch}.deb
[ -f "$lib_deb" ] && [ -f "$dev_deb" ] || fail "cpack made no libvorlin1 and libvorlin-dev: $(cd "$work/out" && echo *.deb)"
dpkg-deb -f "$lib_deb"
dpkg-deb -f "$dev_deb"
[ "$(dpkg-deb -f "$lib_deb" Section)" = libs ] || fail "libvorlin1's Section is not libs"
[ "$(dpkg-deb -f "$dev_deb" Section)" = libdevel ] || fail "libvorlin-dev's Section is not libdevel"
dpkg-deb -f "$dev_deb" Depends | tr ',' '\n' | grep -qxE " *libvorlin1 \(= $version\)" ||
  fail "libvorlin-dev does not depend on libvorlin1 (= $version)"
dpkg-deb -f "$lib_deb" Depends | tr ',' '\n' | grep -q libqt6core6 || fail "libvorlin1 does not depend on Qt Core"
if dpkg-deb -f "$lib_deb" Depends | grep -qE 'qt6-qpa-plugins|libqt6widgets6|fonts-dejavu'; then
  fail "libvorlin1 depends on what only the window program needs"
fi
dpkg-deb -e "$lib_deb" "$work/lib-control"
for file in shlibs symbols triggers; do
  [ -f "$work/lib-control/$file" ] || fail "libvorlin1 has no $file control file"
done
grep -qxF "libvorlin 1 libvorlin1 (>= $version)" "$work/lib-control/shlibs" ||
  fail "libvorlin1's shlibs: $(cat "$work/lib-control/shlibs")"
grep -qxF "activate-noawait ldconfig" "$work/lib-control/triggers" || fail "libvorlin1 does not trigger ldconfig"
listing() { dpkg-deb -c "$1" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | sort; }
printf '%s\n' "usr/$libdir/libvorlin.so.1" "usr/$libdir/libvorlin.so.1.0.0" \
  usr/share/doc/libvorlin1/changelog.gz usr/share/doc/libvorlin1/copyright \
  usr/share/lintian/overrides/libvorlin1 | sort >"$work/lib-expected"
listing "$lib_deb" | tee "$work/lib-actual"
diff -u "$work/lib-expected" "$work/lib-actual" || fail "libvorlin1's files differ from the expected list"
printf '%s\n' usr/include/vorlin/vorlin.h "usr/$libdir/libvorlin.so" "usr/$libdir/pkgconfig/vorlin.pc" \
  usr/share/doc/libvorlin-dev/changelog.gz usr/share/doc/libvorlin-dev/copyright \
  usr/share/doc/libvorlin-dev/json-schema.md | sort >"$work/dev-expected"
listing "$dev_deb" | tee "$work/dev-actual"
diff -u "$work/dev-expected" "$work/dev-actual" || fail "libvorlin-dev's files differ from the expected list"
dpkg-deb -x "$lib_deb" "$root"
dpkg-deb -x "$dev_deb" "$root"
grep -qxF "prefix=/usr" "$root/usr/$libdir/pkgconfig/vorlin.pc" || fail "vorlin.pc does not name the prefix /usr"
# A C99 program built as a user builds it, through pkg-config (its paths
# moved into the unpacked tree), listing the unpacked simulator's boards.
cat >"$work/list.c" <<'EOF'
#include <stdio.h>
#include <vorlin/vorlin.h>
int main(int argc, char **argv) {
  vorlin_context *context;
  char *boards;
  (void)argc;
  if (vorlin_version() != VORLIN_VERSION) return 1;
  if (vorlin_context_new(argv[1], &context) != VORLIN_OK) {
    fprintf(stderr, "%s\n", vorlin_last_error());
    return 1;
  }
  if (vorlin_boards_json(context, &boards) != VORLIN_OK) return 1;
  printf("%s\n", boards);
  vorlin_string_free(boards);
  vorlin_context_free(context);
  return 0;
}
EOF
flags=$(PKG_CONFIG_PATH=$root/usr/$libdir/pkgconfig PKG_CONFIG_SYSROOT_DIR=$root pkg-config --cflags --libs vorlin) ||
  fail "pkg-config does not find vorlin"
# shellcheck disable=SC2086
cc -std=c99 -Wall -Wextra -Werror -o "$work/list" "$work/list.c" $flags ||
  fail "a C program does not build against libvorlin-dev"
out=$(ZENDRA_SIM_BOARDS=2 LD_LIBRARY_PATH=$root/usr/$libdir "$work/list" "$root/$sim") || fail "the C program failed: $out"
echo "$out"
grep -qF '"name":"Simulated Board 1"' <<<"$out" || fail "the C program did not list the simulated boards"

echo "== lintian"
lintian --fail-on error --tag-display-limit 0 "$deb" "$lib_deb" "$dev_deb" || fail "lintian reports errors"
echo "packages ok: $(basename "$deb") $(basename "$lib_deb") $(basename "$dev_deb")"
