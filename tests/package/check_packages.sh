#!/usr/bin/env bash
# Checks the Debian packages scripts/package makes, without installing them
# into this machine: lintian finds no error, apt could install them (their
# dependencies resolve), and, unpacked into a temp folder, the headless
# program serves the packaged sample site and the window program answers
# --help.
set -euo pipefail
cd "$(dirname "$0")/../.."

scripts/package
scripts/setup lintian appstream curl
debs=(build/package/corvane-serve_*.deb build/package/corvane-web-server_*.deb)

echo "== lintian"
lintian --fail-on error --tag-display-limit 0 "${debs[@]}"

echo "== corvane-serve depends on the compression and HTTP/2 libraries"
# They come from dpkg-shlibdeps: a program that stopped linking one (or
# loaded it at run time) would lose the dependency without a word.
depends=$(dpkg-deb --field build/package/corvane-serve_*.deb Depends)
for library in zlib1g libbrotli1 libzstd1 libnghttp2-14; do
  grep -qE "(^|, )$library( |,|$)" <<<"$depends" || { echo "no $library in: $depends" >&2; exit 1; }
done

echo "== apt-get install --simulate"
apt-get install --simulate --no-install-recommends "${debs[@]/#/./}" >/dev/null

unpacked=$(mktemp -d)
server=
cleanup() {
  [[ -z $server ]] || kill "$server" 2>/dev/null || true
  rm -rf "$unpacked"
}
trap cleanup EXIT
for deb in "${debs[@]}"; do dpkg-deb -x "$deb" "$unpacked"; done

echo "== metainfo"
appstreamcli validate --no-net "$unpacked"/usr/share/metainfo/*.metainfo.xml

echo "== manual pages name every option of --help"
for program in corvane-serve corvane-web-server; do
  page=$(zcat "$unpacked/usr/share/man/man1/$program.1.gz")
  for flag in $(QT_QPA_PLATFORM=offscreen "$unpacked/usr/bin/$program" --help |
                grep -oE '^ +--[a-z-]+' | tr -d ' '); do
    grep -qF -- "${flag//-/\\-}" <<<"$page" || { echo "$program.1 lacks $flag" >&2; exit 1; }
  done
done

echo "== corvane-serve --version"
version=$("$unpacked/usr/bin/corvane-serve" --version)
[[ $version =~ ^corvane-serve\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || { echo "bad version: $version" >&2; exit 1; }
echo "$version"

echo "== the packaged sample site, served from the unpacked tree"
log=$unpacked/serve.log
"$unpacked/usr/bin/corvane-serve" --port 0 --bind 127.0.0.1 >"$log" 2>&1 &
server=$!
port=
for _ in $(seq 100); do
  port=$(sed -n 's/^Listening for HTTP connections on 127\.0\.0\.1:\([0-9]*\)\.$/\1/p' "$log")
  [[ -n $port ]] && break
  sleep 0.1
done
[[ -n $port ]] || { cat "$log" >&2; echo "corvane-serve did not listen" >&2; exit 1; }
curl --silent --show-error --fail --max-time 10 "http://127.0.0.1:$port/" -o "$unpacked/index.html"
cmp "$unpacked/index.html" "$unpacked/usr/share/corvane-web-server/Web/index.html"
kill -TERM "$server"
wait "$server" || true
server=
grep -qx "Stop listening." "$log" || { cat "$log" >&2; exit 1; }

echo "== corvane-web-server --help on the offscreen platform"
# Read whole before it is searched: grep -q stops reading at the match, and
# the program writing the rest would die of the closed pipe.
help=$(QT_QPA_PLATFORM=offscreen "$unpacked/usr/bin/corvane-web-server" --help)
grep -q "^Usage: corvane-web-server" <<<"$help"
echo "packages: ok"
ls -l "${debs[@]}"
