#!/usr/bin/env bash
# Builds the Debian package with scripts/package and checks it: control fields, contents,
# conffiles, stripped binaries, lintian's verdict. Then enables it the way an operator does,
# without touching this machine's Apache: /etc/apache2 is copied into a temporary folder
# used as APACHE_CONFDIR, the package is unpacked (dpkg-deb -x) into another one, the
# package's /etc/apache2 files go into the copy with their paths moved to the unpacked tree,
# and envvars moves the run, lock, log and state folders into the temporary folder. a2enmod
# enables the module there, apache2ctl -t must pass, and that Apache, started on a free
# 127.0.0.1 port, must forward a request through the module to a sample application server;
# after a graceful restart with the sample workload-management library it must forward
# through that. Everything it started is stopped; a missing tool fails the test.
#
#   VX_PACKAGE_BUILD_DIR  the package's build directory (default build-package)
#   VX_KEEP_TMP=1         keep the temporary folder (its path is printed)
set -euo pipefail
cd "$(dirname "$0")/../.."
src=$(pwd)
build=${VX_PACKAGE_BUILD_DIR:-$src/build-package}
export VX_PACKAGE_BUILD_DIR=$build
package=libapache2-mod-vxa-ap20-http

passed=0
tmp=""
apache_started=0
app_pids=()

cleanup() {
    local rc=$?
    set +e
    if [ "$apache_started" = 1 ]; then
        on_conf apache2ctl -k stop >/dev/null 2>&1
        local pid
        pid=$(cat "$tmp/run/apache2.pid" 2>/dev/null)
        for _ in $(seq 1 100); do
            if [ -z "$pid" ] || ! kill -0 "$pid" 2>/dev/null; then
                break
            fi
            sleep 0.1
        done
        [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
    fi
    for pid in "${app_pids[@]}"; do
        kill -TERM "$pid" 2>/dev/null
        wait "$pid" 2>/dev/null
    done
    if [ "$rc" != 0 ] && [ -n "$tmp" ]; then
        for f in "$tmp/log/error.log" "$tmp/log/varnex-plugin.log"; do
            [ -f "$f" ] && { echo "--- last lines of $f"; tail -n 20 "$f"; }
        done
    fi
    if [ -n "$tmp" ]; then
        if [ "${VX_KEEP_TMP:-0}" = 1 ]; then
            echo "package_test: kept $tmp"
        else
            rm -rf "$tmp"
        fi
    fi
    echo
    if [ "$rc" = 0 ]; then
        echo "package: $passed passed, 0 failed"
    else
        echo "package: $passed passed, 1 failed"
    fi
    exit "$rc"
}
trap cleanup EXIT

fail() {
    echo "package_test: FAIL: $*" >&2
    exit 1
}
ok() {
    passed=$((passed + 1))
    echo "package_test: ok: $*"
}
# Replaces the one exact text OLD in FILE by NEW; failing when OLD is not there keeps the
# test honest about which shipped lines it moved.
edit() {
    python3 - "$@" <<'EOF' || fail "edit of $1: text not found: $2"
import sys
path, old, new = sys.argv[1:4]
text = open(path, encoding="latin-1").read()
if text.count(old) != 1:
    sys.exit(1)
open(path, "w", encoding="latin-1").write(text.replace(old, new))
EOF
}
# Runs a command against the copied configuration only.
on_conf() {
    env -u APACHE_ENVVARS -u APACHE_STARTED_BY_SYSTEMD APACHE_CONFDIR="$conf" \
        APACHE_STATE_DIRECTORY="$tmp/state" "$@"
}
# A fingerprint of the machine's own Apache configuration and a2enmod state.
machine_state() {
    find /etc/apache2 /var/lib/apache2 -printf '%p %y %s %T@ %l\n' 2>/dev/null | sort | md5sum
}
free_port() {
    python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

for tool in dpkg dpkg-deb lintian apt-get apache2 apache2ctl a2enmod apxs curl python3 openssl \
    readelf md5sum cmake; do
    command -v "$tool" >/dev/null || fail "$tool not found (scripts/setup installs it)"
done
[ -d /etc/apache2 ] || fail "/etc/apache2 not found (the apache2 package)"
before=$(machine_state)

tmp=$(mktemp -d /tmp/vx-package-test.XXXXXX)
chmod 755 "$tmp" # Apache's children (www-data) read the configuration in it
mkdir -p "$tmp/out" "$tmp/run" "$tmp/log" "$tmp/state" "$tmp/lock"

# ---- The package ----
VX_PACKAGE_SKIP_SETUP=1 scripts/package "$tmp/out" >"$tmp/package.log" 2>&1 ||
    { tail -n 30 "$tmp/package.log"; fail "scripts/package failed"; }
deb=$(tail -n 1 "$tmp/package.log")
[ -f "$deb" ] || fail "scripts/package named no package: $deb"
ok "scripts/package built $(basename "$deb")"

field() { dpkg-deb -f "$deb" "$1"; }
project_version=$(sed -n 's/^project(varnex VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
mmn=$(sed -n 's/^#define MODULE_MAGIC_NUMBER_MAJOR \([0-9]*\).*/\1/p' "$(apxs -q INCLUDEDIR)/ap_mmn.h")
[ -n "$mmn" ] || fail "no module magic number in Apache's headers"
[ "$(field Package)" = "$package" ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$project_version-1" ] || fail "Version: $(field Version)"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] ||
    fail "Architecture: $(field Architecture)"
[ "$(field Section)" = httpd ] || fail "Section: $(field Section)"
[[ "$(field Maintainer)" == *"<"*"@"*">" ]] || fail "Maintainer: $(field Maintainer)"
[ -n "$(field Description)" ] || fail "no Description"
[ -n "$(field Installed-Size)" ] || fail "no Installed-Size"
depends=$(field Depends)
# The ABI of the headers the module was built against, and what this machine's Apache provides.
[[ ", $depends," == *", apache2-api-$mmn,"* ]] || fail "Depends lacks apache2-api-$mmn: $depends"
dpkg-query -W -f='${Provides}' apache2-bin | grep -q "apache2-api-$mmn" ||
    fail "this machine's apache2-bin does not provide apache2-api-$mmn"
for lib in libc6 libstdc++6 libgcc-s1 libssl3; do
    [[ "$depends" == *"$lib ("* ]] || fail "Depends lacks $lib: $depends"
done
ok "control fields: $package $(field Version) $(field Architecture), Depends: $depends"

# Resolved against this machine's packages without installing anything.
apt-get -s -o Debug::NoLocking=1 install "$deb" >"$tmp/apt.log" 2>&1 ||
    { cat "$tmp/apt.log"; fail "apt-get -s install refuses the package"; }
grep -q "^Inst $package " "$tmp/apt.log" || { cat "$tmp/apt.log"; fail "apt-get would not install it"; }
ok "apt-get -s install accepts it"

dpkg-deb -c "$deb" | awk '{ print $1, $NF }' | sed 's| \./| /|' >"$tmp/contents"
doc=/usr/share/doc/$package
expected=(
    "-rw-r--r-- /usr/lib/apache2/modules/mod_vxa_ap20_http.so"
    "-rwxr-xr-x /usr/bin/vxconfig"
    "-rw-r--r-- /usr/lib/varnex/bxt8/bxt8_64/lib64/libbxt8ssl_64.so"
    "-rw-r--r-- /usr/lib/varnex/bxt8/bxt8_64/lib64/libbxt8km_64.so"
    "-rw-r--r-- /usr/lib/varnex/wlm/libvxwlmsample.so"
    "-rw-r--r-- /usr/lib/varnex/arm4/lib/libarm4.so"
    "-rw-r--r-- /etc/apache2/mods-available/vxa_ap20_http.load"
    "-rw-r--r-- /etc/apache2/mods-available/vxa_ap20_http.conf"
    "-rw-r--r-- /etc/apache2/varnex/plugin-cfg.xml"
    "-rw-r--r-- $doc/copyright"
    "-rw-r--r-- $doc/changelog.Debian.gz"
    "-rw-r--r-- $doc/operator-guide.md.gz"
    "-rw-r--r-- $doc/https.md.gz"
    "-rw-r--r-- $doc/examples/plugin-cfg.xml"
    "-rw-r--r-- /usr/share/man/man1/vxconfig.1.gz"
)
for line in "${expected[@]}"; do
    grep -qxF -- "$line" "$tmp/contents" || fail "not in the package: $line"
done
owners=$(dpkg-deb -c "$deb" | awk '{ print $2 }' | sort -u)
[ "$owners" = root/root ] || fail "files not owned by root: $owners"
ok "contents: ${#expected[@]} files with their modes, all owned by root"

dpkg-deb -e "$deb" "$tmp/control"
printf '%s\n' /etc/apache2/mods-available/vxa_ap20_http.conf \
    /etc/apache2/mods-available/vxa_ap20_http.load /etc/apache2/varnex/plugin-cfg.xml \
    >"$tmp/conffiles.expected"
sort "$tmp/control/conffiles" | diff -u "$tmp/conffiles.expected" - ||
    fail "conffiles differ from the /etc files"
for script in postinst prerm postrm; do
    [ -x "$tmp/control/$script" ] || fail "no $script"
    sh -n "$tmp/control/$script" || fail "$script does not parse"
done
ok "conffiles: every /etc file; maintainer scripts parse"

root=$tmp/root
dpkg-deb -x "$deb" "$root"
(cd "$root" && md5sum --quiet -c "$tmp/control/md5sums") || fail "md5sums do not match"
for elf in usr/lib/apache2/modules/mod_vxa_ap20_http.so usr/bin/vxconfig \
    usr/lib/varnex/bxt8/bxt8_64/lib64/libbxt8ssl_64.so \
    usr/lib/varnex/bxt8/bxt8_64/lib64/libbxt8km_64.so usr/lib/varnex/wlm/libvxwlmsample.so \
    usr/lib/varnex/arm4/lib/libarm4.so; do
    sections=$(readelf -S "$root/$elf")
    [[ "$sections" =~ \ \.(symtab|debug_info|comment)\  ]] && fail "$elf is not stripped"
    libraries=$(ldd "$root/$elf")
    [[ "$libraries" == *"not found"* ]] && fail "$elf links a library that is not here: $libraries"
done
grep -qx 'LoadModule vxa_ap20_module /usr/lib/apache2/modules/mod_vxa_ap20_http.so' \
    "$root/etc/apache2/mods-available/vxa_ap20_http.load" || fail "the .load lacks its LoadModule line"
grep -q '^ *VarnexPluginConfig /etc/apache2/varnex/plugin-cfg.xml$' \
    "$root/etc/apache2/mods-available/vxa_ap20_http.conf" || fail "the .conf does not name the configuration"
ok "md5sums match; binaries stripped with their libraries present; mods-available files"

"$root/usr/bin/vxconfig" check "$root/etc/apache2/varnex/plugin-cfg.xml" >"$tmp/check.log" 2>&1 ||
    { cat "$tmp/check.log"; fail "the packaged vxconfig rejects the shipped configuration"; }
"$root/usr/bin/vxconfig" check "$root$doc/examples/plugin-cfg.xml" >"$tmp/check.log" 2>&1 ||
    { cat "$tmp/check.log"; fail "the packaged vxconfig rejects the sample configuration"; }
ok "the packaged vxconfig accepts the shipped and the sample configuration"

lintian_rc=0
lintian --fail-on error --no-tag-display-limit "$deb" >"$tmp/lintian.log" 2>&1 || lintian_rc=$?
if [ "$lintian_rc" != 0 ] || grep -q '^E: ' "$tmp/lintian.log"; then
    cat "$tmp/lintian.log"
    fail "lintian reports errors (status $lintian_rc)"
fi
ok "lintian: no error ($(grep -c '^W: ' "$tmp/lintian.log" || true) warnings)"

# ---- Enabled in a copy of /etc/apache2 ----
conf=$tmp/apache2
cp -a /etc/apache2 "$conf"
rm -f "$conf"/mods-enabled/vxa_ap20_http.* # when this machine has the package enabled itself
cp -a "$root/etc/apache2/." "$conf/"
port=$(free_port)
cat >"$conf/ports.conf" <<EOF
# Written by the package test: loopback only, on a free port.
ServerName 127.0.0.1
Listen 127.0.0.1:$port
EOF
{
    echo
    echo "# Moved into the package test's folder."
    echo "export APACHE_PID_FILE=$tmp/run/apache2.pid"
    echo "export APACHE_RUN_DIR=$tmp/run"
    echo "export APACHE_LOCK_DIR=$tmp/lock"
    echo "export APACHE_LOG_DIR=$tmp/log"
    echo "export APACHE_STATE_DIRECTORY=$tmp/state"
    if [ "$(id -u)" != 0 ]; then
        echo "export APACHE_RUN_USER=$(id -un)"
        echo "export APACHE_RUN_GROUP=$(id -gn)"
    fi
} >>"$conf/envvars"
edit "$conf/mods-available/vxa_ap20_http.load" /usr/lib/apache2/modules/mod_vxa_ap20_http.so \
    "$root/usr/lib/apache2/modules/mod_vxa_ap20_http.so"
edit "$conf/mods-available/vxa_ap20_http.conf" "VarnexPluginConfig /etc/apache2/varnex/plugin-cfg.xml" \
    "VarnexPluginConfig $conf/varnex/plugin-cfg.xml"

# Two application servers: the configuration's own, and the one the WLM library names.
appserver=$(find "$build" -name vx_appserver -type f -perm -u+x -not -path '*/CMakeFiles/*' | head -n 1)
if [ -z "$appserver" ]; then
    cmake --build "$build" -j "$(nproc)" --target vx_appserver >"$tmp/appserver-build.log" 2>&1 ||
        { tail -n 20 "$tmp/appserver-build.log"; fail "vx_appserver does not build"; }
    appserver=$(find "$build" -name vx_appserver -type f -perm -u+x -not -path '*/CMakeFiles/*' | head -n 1)
fi
[ -n "$appserver" ] || fail "vx_appserver not built"
start_app() { # name: prints the port it got
    "$appserver" --listen 127.0.0.1:0 --name "$1" >"$tmp/$1.out" 2>&1 &
    app_pids+=($!)
    for _ in $(seq 1 100); do
        local got
        got=$(sed -n 's/^listening on 127\.0\.0\.1:\([0-9]*\)$/\1/p' "$tmp/$1.out")
        [ -n "$got" ] && { echo "$got"; return; }
        sleep 0.1
    done
    fail "vx_appserver $1 did not start: $(cat "$tmp/$1.out")"
}
start_app pkg-direct >"$tmp/direct.port"
start_app pkg-wlm >"$tmp/wlm.port"
direct_port=$(cat "$tmp/direct.port")
wlm_port=$(cat "$tmp/wlm.port")

# The shipped configuration moved to the unpacked tree, the test's log and port, with its
# HTTPS example switched on (a key database made here) so that the toolkit is loaded.
cfg=$conf/varnex/plugin-cfg.xml
edit "$cfg" '<Property Name="PluginInstallRoot" Value="/usr/lib/varnex"/>' \
    "<Property Name=\"PluginInstallRoot\" Value=\"$root/usr/lib/varnex\"/>"
edit "$cfg" '<Log Name="/var/log/apache2/varnex-plugin.log" LogLevel="Error"/>' \
    "<Log Name=\"$tmp/log/varnex-plugin.log\" LogLevel=\"Debug\"/>"
edit "$cfg" 'Port="9080"' "Port=\"$direct_port\""
edit "$cfg" '            <!-- HTTPS to the same server, with the key database and its stash file
                 (see https.md.gz in the documentation folder):
' ''
edit "$cfg" '            </Transport>
            -->' '            </Transport>'
edit "$cfg" '/etc/apache2/varnex/plugin-key.p12' "$conf/varnex/plugin-key.p12"
edit "$cfg" '/etc/apache2/varnex/plugin-key.sth' "$conf/varnex/plugin-key.sth"
openssl req -x509 -newkey rsa:2048 -nodes -subj /CN=package-test-ca -days 2 \
    -keyout "$tmp/ca.key" -out "$tmp/ca.pem" >/dev/null 2>&1 || fail "openssl req failed"
openssl pkcs12 -export -nokeys -in "$tmp/ca.pem" -caname "package test CA" \
    -passout pass:package-test -out "$conf/varnex/plugin-key.p12" >/dev/null 2>&1 ||
    fail "openssl pkcs12 failed"
printf '%s' package-test | base64 >"$conf/varnex/plugin-key.sth"
chmod 644 "$cfg"
chmod 600 "$conf/varnex/plugin-key.p12" "$conf/varnex/plugin-key.sth" # the toolkit insists
"$root/usr/bin/vxconfig" check "$cfg" --log "$tmp/check-debug.log" --level debug \
    >"$tmp/check.log" 2>&1 || { cat "$tmp/check.log"; fail "the test's configuration does not check"; }
grep -qF "security library loading from $root/usr/lib/varnex/bxt8/bxt8_64" "$tmp/check-debug.log" ||
    fail "vxconfig did not look for the toolkit in the unpacked install root"
grep -q "transportInitializeSecurity: Loaded security library" "$tmp/check-debug.log" ||
    fail "vxconfig did not load the toolkit"
grep -q "Failed to initialize security" "$tmp/check-debug.log" &&
    { grep ERROR "$tmp/check-debug.log"; fail "the toolkit refused the HTTPS transport"; }
ok "the packaged vxconfig loads the packaged toolkit for the HTTPS transport"

on_conf a2enmod vxa_ap20_http >"$tmp/a2enmod.log" 2>&1 ||
    { cat "$tmp/a2enmod.log"; fail "a2enmod failed"; }
[ "$(readlink "$conf/mods-enabled/vxa_ap20_http.load")" = ../mods-available/vxa_ap20_http.load ] ||
    fail "a2enmod did not enable vxa_ap20_http.load"
[ "$(readlink "$conf/mods-enabled/vxa_ap20_http.conf")" = ../mods-available/vxa_ap20_http.conf ] ||
    fail "a2enmod did not enable vxa_ap20_http.conf"
ok "a2enmod vxa_ap20_http enabled the module in the copy"

on_conf apache2ctl -t >"$tmp/configtest.log" 2>&1 || { cat "$tmp/configtest.log"; fail "apache2ctl -t"; }
grep -q "Syntax OK" "$tmp/configtest.log" || { cat "$tmp/configtest.log"; fail "apache2ctl -t said no Syntax OK"; }
on_conf apache2ctl -M >"$tmp/modules.log" 2>&1 || { cat "$tmp/modules.log"; fail "apache2ctl -M"; }
grep -q "vxa_ap20_module (shared)" "$tmp/modules.log" || fail "apache2ctl -M does not list vxa_ap20_module"
ok "apache2ctl -t: Syntax OK, vxa_ap20_module loaded"

[ "$(id -u)" = 0 ] && chown -R www-data:www-data "$tmp/log"
apache_started=1
on_conf apache2ctl -k start >"$tmp/start.log" 2>&1 || { cat "$tmp/start.log"; fail "apache2ctl -k start"; }
up=0
for _ in $(seq 1 200); do
    if curl -s -o /dev/null "http://127.0.0.1:$port/"; then
        up=1
        break
    fi
    sleep 0.1
done
[ "$up" = 1 ] || fail "Apache did not answer on 127.0.0.1:$port"
pid=$(cat "$tmp/run/apache2.pid")
kill -0 "$pid" 2>/dev/null || fail "no Apache process $pid"

# Answers: status, and X-Backend (the application server's name) or "-".
ask() { # path
    rm -f "$tmp/headers"
    curl -s -o /dev/null -D "$tmp/headers" -w '%{http_code}' "http://127.0.0.1:$port$1" || true
    printf ' %s\n' "$(sed -n 's/^X-Backend: *\([^[:space:]]*\).*/\1/ip' "$tmp/headers" | head -n 1)"
}
answer=$(ask /app/hello)
[ "$answer" = "200 pkg-direct" ] || fail "GET /app/hello answered '$answer', not '200 pkg-direct'"
answer=$(ask /not-routed)
[[ "$answer" != *pkg-* ]] || fail "GET /not-routed was forwarded: $answer"
ok "Apache on 127.0.0.1:$port forwards /app/hello through the module to pkg-direct; /not-routed stays"

# The configuration is parsed before its log opens: what Apache mapped tells where from.
maps=$(cat "/proc/$pid/maps")
[[ "$maps" == *"$root/usr/lib/varnex/bxt8/bxt8_64/lib64/libbxt8ssl_64.so"* ]] ||
    fail "Apache did not load the toolkit from the unpacked install root"
ok "Apache loaded the packaged toolkit from the install root"

# The sample workload-management library of the package, after a graceful restart.
printf '127.0.0.1 %s\n' "$wlm_port" >"$conf/varnex/wlm-servers.conf"
chmod 644 "$conf/varnex/wlm-servers.conf"
edit "$cfg" '    <!-- A custom workload-management library chooses the servers instead of the groups;
         the sample one reads its list from wlm-servers.conf beside this file:
    <Property Name="WLMLibrary" Value="/usr/lib/varnex/wlm/libvxwlmsample.so"/>
    -->' "    <Property Name=\"WLMLibrary\" Value=\"$root/usr/lib/varnex/wlm/libvxwlmsample.so\"/>"
on_conf apache2ctl -k graceful >"$tmp/graceful.log" 2>&1 || { cat "$tmp/graceful.log"; fail "graceful"; }
answer=""
for _ in $(seq 1 200); do
    answer=$(ask /app/hello)
    [ "$answer" = "200 pkg-wlm" ] && break
    sleep 0.1
done
[ "$answer" = "200 pkg-wlm" ] || fail "after the graceful restart /app/hello answered '$answer'"
grep -q "wlmInit: Failed" "$tmp/log/varnex-plugin.log" && fail "the WLM library failed to initialise"
maps=$(cat "/proc/$pid/maps")
[[ "$maps" == *"$root/usr/lib/varnex/wlm/libvxwlmsample.so"* ]] ||
    fail "Apache did not load the WLM library from the unpacked install root"
ok "after apache2ctl -k graceful the packaged WLM library routes /app/hello to pkg-wlm"

on_conf apache2ctl -k stop >"$tmp/stop.log" 2>&1 || { cat "$tmp/stop.log"; fail "apache2ctl -k stop"; }
for _ in $(seq 1 100); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
done
kill -0 "$pid" 2>/dev/null && fail "Apache $pid did not stop"
apache_started=0
ok "apache2ctl -k stop stopped it"

[ "$(machine_state)" = "$before" ] || fail "the machine's /etc/apache2 or /var/lib/apache2 changed"
ok "the machine's own /etc/apache2 and /var/lib/apache2 are unchanged"
