#!/usr/bin/env bash
# A packaged install kept current by apt, as a user meets it. The release tool publishes two
# versions of the package into a signed repository on a loopback release host; the first is
# installed with apt and started from its desktop entry; the second is published, and
# `apt-get update && apt-get install --only-upgrade drukvink` upgrades it under the running
# program, which tells the user and still prints. Removing keeps the source, purging takes it.
#   tests/packaging/apt_upgrade.sh build/package/drukvink_<version>_amd64.deb
# The packages are the built one with its source pointed at the loopback host and its keyring
# holding this run's repository key (the real key's secret is not here), the second also
# numbered one higher. apt sees only that repository (lists of its own), so the run needs no
# network. Needs root (it installs the package system-wide, and removes it again) and the web
# app's stand-in from a build (BUILD_DIR, default build/default). Not part of ctest.
set -euo pipefail
deb="$(realpath "$1")"
cd "$(dirname "$0")/../.."
if [ -z "${DRUKVINK_CHECK_NETNS:-}" ]; then
    exec unshare --net env DRUKVINK_CHECK_NETNS=1 "$0" "$@"
fi
ip link set lo up
BUILD_DIR="${BUILD_DIR:-build/default}"
source bench/lib.sh
need_programs "$build/tools/webapp-stub/webapp-stub"
need_tools Xvfb dbus-run-session gio lp xdotool gpg minisign apt-ftparchive python3

fail() {
    echo "FAIL: $*" >&2
    exit 1
}
installed_version() {
    dpkg-query -W -f='${Status} ${Version}' drukvink 2>/dev/null || true
}
[ -z "$(installed_version)" ] || [[ "$(installed_version)" == "deinstall ok config-files"* ]] ||
    fail "drukvink is installed here already ($(installed_version)); this run installs its own"
sources_file=/etc/apt/sources.list.d/drukvink.sources
keyring=/etc/apt/keyrings/drukvink-archive-keyring.gpg

version_a="$(dpkg-deb -f "$deb" Version)"
version_b="${version_a%.*}.$((${version_a##*.} + 1))"

# This run's repository key and release key.
export GNUPGHOME="$work/gnupg"
mkdir -m 700 "$GNUPGHOME"
gpg --batch --passphrase '' --quick-gen-key "Drukvink test archive <test@invalid>" \
    ed25519 sign never > /dev/null 2>&1
apt_key="$(gpg --batch --with-colons --list-keys | awk -F: '$1 == "fpr" { print $10; exit }')"
gpg --batch --export "$apt_key" > "$work/test-keyring.gpg"
minisign -G -W -p "$work/minisign.pub" -s "$work/minisign.key" > /dev/null

# The release host: what the release tool writes, served as it lies.
mkdir -p "$work/host/drukvink"
python3 -m http.server 8080 --bind 127.0.0.1 --directory "$work/host" > "$work/host.log" 2>&1 &
pids+=($!)
base="http://127.0.0.1:8080/drukvink"
for _ in $(seq 100); do python3 -c "import socket; socket.create_connection(('127.0.0.1', 8080))" 2>/dev/null && break; sleep 0.1; done

# The built package for this host and key, as VERSION.
repack() {  # version output
    local tree="$work/tree-$1"
    dpkg-deb -R "$deb" "$tree"
    sed -i "s|^URIs: .*|URIs: $base/apt|" "$tree$sources_file"
    cp "$work/test-keyring.gpg" "$tree$keyring"
    sed -i "s/^Version: .*/Version: $1/" "$tree/DEBIAN/control"
    (cd "$tree" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z |
        xargs -0 md5sum > DEBIAN/md5sums)
    dpkg-deb --root-owner-group -b "$tree" "$2" > /dev/null
}
publish() {  # version package
    scripts/release "$1" --key "$work/minisign.key" --apt-key "$apt_key" \
        --out "$work/host/drukvink" --base-url "$base" \
        --binary "$work/tree-$version_a/usr/bin/drukvink" --deb "$2" > "$work/release-$1.out"
}
repack "$version_a" "$work/drukvink_${version_a}_amd64.deb"
repack "$version_b" "$work/drukvink_${version_b}_amd64.deb"
publish "$version_a" "$work/drukvink_${version_a}_amd64.deb"
echo "published: $version_a ($(ls "$work/host/drukvink/apt/pool/main/d/drukvink"))"

# apt with lists of its own and only the given sources.
mkdir -p "$work/apt/lists/partial" "$work/apt/cache/archives/partial"
run_apt() {  # sources-directory apt-get arguments...
    local sources="$1"
    shift
    DEBIAN_FRONTEND=noninteractive apt-get -q -o Dir::Etc::SourceList=/dev/null \
        -o Dir::Etc::SourceParts="$sources" -o Dir::State::Lists="$work/apt/lists" \
        -o Dir::Cache="$work/apt/cache" -o APT::Get::List-Cleanup=false "$@"
}
# apt-get update must trust the repository by its key alone: no warning, no error.
update_cleanly() {  # sources-directory label
    run_apt "$1" update > "$work/update-$2.out" 2>&1 || { cat "$work/update-$2.out" >&2; fail "apt-get update ($2)"; }
    if grep -Eq '^(W|E|Err):|NO_PUBKEY|not signed|insecure|unauthenticated' "$work/update-$2.out"; then
        cat "$work/update-$2.out" >&2
        fail "apt-get update ($2) did not trust the repository cleanly"
    fi
    echo "apt-get update ($2): $(grep -c '^Get:' "$work/update-$2.out") files, no warning"
}

# First install: the user adds the repository by hand with its key.
mkdir -p "$work/sources-first" "$work/sources-installed"
sed -e "s|^URIs: .*|URIs: $base/apt|" -e "s|^Signed-By: .*|Signed-By: $work/test-keyring.gpg|" \
    data/drukvink.sources > "$work/sources-first/drukvink.sources"
update_cleanly "$work/sources-first" first
run_apt "$work/sources-first" install -y drukvink > "$work/install.out" 2>&1 ||
    { cat "$work/install.out" >&2; fail "apt-get install drukvink"; }
[ "$(installed_version)" = "install ok installed $version_a" ] || fail "installed: $(installed_version)"
[ -f "$sources_file" ] && [ -f "$keyring" ] || fail "the package brought no source or no keyring"
grep -qx "Signed-By: $keyring" "$sources_file" || fail "the source does not name its keyring"
echo "installed: $(installed_version), with $sources_file"
# From now on apt sees the repository only through the package's own source.
ln -s "$sources_file" "$work/sources-installed/drukvink.sources"

# The program, started as the desktop's launcher does.
start_private_cupsd
start_private_display
make_private_desk
mkdir -p "$work/web"
"$build/tools/webapp-stub/webapp-stub" 0 "$work/web" > "$work/stub.out" 2>&1 &
pids+=($!)
web=$(wait_for_line "$work/stub.out")
start_desktop_session "$web" sh -c \
    'gio launch /usr/share/applications/nl.tronkveld.drukvink.desktop && sleep infinity'
log="$program_log"
wait_for_pattern "$log" 'geregistreerd' 300 || fail "the program did not register its printer"
program=$(desk_program_pid)
[ -n "$program" ] || fail "no program found"
pids+=("$program")
echo "running: pid $program, $(readlink "/proc/$program/exe")"

# The next version is published and apt upgrades it under the running program.
publish "$version_b" "$work/drukvink_${version_b}_amd64.deb"
echo "published: $version_b ($(ls "$work/host/drukvink/apt/pool/main/d/drukvink" | tr '\n' ' '))"
update_cleanly "$work/sources-installed" upgrade
run_apt "$work/sources-installed" install --only-upgrade -y drukvink > "$work/upgrade.out" 2>&1 ||
    { cat "$work/upgrade.out" >&2; fail "apt-get install --only-upgrade drukvink"; }
[ "$(installed_version)" = "install ok installed $version_b" ] || fail "after the upgrade: $(installed_version)"
echo "upgraded: $(installed_version)"

status=0
if wait_for_pattern "$log" "Versie $version_b is geïnstalleerd via het pakketbeheer" 600 &&
    kill -0 "$program" 2>/dev/null; then
    echo "told: $(grep -o "Versie $version_b is geïnstalleerd.*" "$log")"
else
    echo "FAIL: the running program did not tell of version $version_b" >&2; status=1
fi
dialog=""
for _ in $(seq 100); do
    dialog=$(DISPLAY="$display" xdotool search --name "tronkveld - Update geïnstalleerd" 2>/dev/null | head -1) || true
    [ -n "$dialog" ] && break
    sleep 0.1
done
if [ -n "$dialog" ]; then echo "told: a dialog \"tronkveld - Update geïnstalleerd\" is shown"; else
    echo "FAIL: no dialog tells of the new version" >&2; status=1; fi

cp tests/ipp/data/sample.pdf "$desk/letter.pdf"
lp -d tronkveld "$desk/letter.pdf" > /dev/null
received=""
for _ in $(seq 600); do
    received=$(find "$work/web" -name '*.pdf' | head -1)
    [ -n "$received" ] && break
    sleep 0.1
done
if [ -n "$received" ] && [ "$(head -c 5 "$received")" = "%PDF-" ]; then
    echo "printed after the upgrade: the web app's stand-in holds $(basename "$received")"
else
    echo "FAIL: a print after the upgrade did not reach the web app's stand-in" >&2; status=1
fi
kill "$program" 2>/dev/null || true

# Removing keeps the source and its keyring, so apt still reads the repository without a
# complaint; purging takes both away.
run_apt "$work/sources-installed" remove -y drukvink > "$work/remove.out" 2>&1 || { cat "$work/remove.out" >&2; status=1; }
if [ -f "$sources_file" ] && [ -f "$keyring" ]; then
    update_cleanly "$work/sources-installed" removed
else
    echo "FAIL: removing took away the source ($([ -f "$sources_file" ] && echo kept || echo gone)) or its keyring ($([ -f "$keyring" ] && echo kept || echo gone))" >&2; status=1
fi
run_apt "$work/sources-installed" purge -y drukvink > "$work/purge.out" 2>&1 || { cat "$work/purge.out" >&2; status=1; }
if [ -e "$sources_file" ] || [ -e "$keyring" ] || [ -n "$(installed_version)" ]; then
    echo "FAIL: purging left $(ls "$sources_file" "$keyring" 2>/dev/null) $(installed_version)" >&2; status=1
else
    echo "purged: no source, no keyring, no package"
fi
[ $status -eq 0 ] || { echo "program log:"; sed 's/^/  /' "$log"; }
exit $status
