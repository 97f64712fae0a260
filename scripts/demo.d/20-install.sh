#!/usr/bin/env bash
# install at work: a versioned copy with backup and leading directories, then -C leaving an
# identical copy alone, then a directory hierarchy with an exact mode, and one diagnostic in German.
set -euo pipefail
install="$BUILD/bin/install"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$work"

# Run under the name install, as it would be once installed (argv[0] is what it reports).
show() {
  echo "\$ install ${*}"
  (exec -a install "$install" "$@")
}
listing() {
  for f in "$@"; do
    printf '  %s  %s  inode %s\n' "$(stat -c '%A' "$f")" "$f" "$(stat -c '%i' "$f")"
  done
}

printf 'version 1\n' > app.conf
show -v -D -m 0644 app.conf stage/etc/app.conf
printf 'version 2\n' > app.conf
show -v -D -m 0644 -b app.conf stage/etc/app.conf
listing stage/etc/app.conf stage/etc/app.conf~
echo "  backup holds: $(cat stage/etc/app.conf~)"

echo "# the same copy again with -C: nothing is rewritten (same inode, no announcement)"
before=$(stat -c '%i' stage/etc/app.conf)
show -v -C -m 0644 app.conf stage/etc/app.conf
after=$(stat -c '%i' stage/etc/app.conf)
listing stage/etc/app.conf
[ "$before" = "$after" ] && echo "  untouched"

echo "# a hierarchy with a symbolic mode, whatever the umask"
umask 077
show -v -d -m u=rwx,go=rX stage/share/doc/app
listing stage/share stage/share/doc/app

echo "# installed (make install DESTDIR=...), it finds its German catalogue beside it"
umask 022
DESTDIR="$work/root" cmake --install "$BUILD" >/dev/null
installed=$(find "$work/root" -path '*/bin/kitbox-install' -type f)
locales="$BUILD/tests/lib/locales"
[[ -d $locales/de_DE.UTF-8 ]] || { locales="$work/locales"; localedef -i de_DE -f UTF-8 "$locales/de_DE.UTF-8" 2>/dev/null || true; }
echo "\$ LANGUAGE=de LC_ALL=de_DE.UTF-8 kitbox-install -m u+q app.conf stage/etc/app.conf"
env LOCPATH="$locales" LANGUAGE=de LC_ALL=de_DE.UTF-8 "$installed" -m u+q app.conf stage/etc/app.conf || true
