#!/bin/sh
# scripts/install-deps against recording stand-ins for what cannot run in a
# test (apt-get, dpkg-query, Debian's service helpers): which set each
# command asks apt for, and that nothing it installs is left to start a
# service. Files the script writes land under a scratch root.
#   tests/scripts/install_deps_test.sh /path/to/scripts/install-deps
set -eu
script=$(readlink -f "$1")
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Only the tools the script needs, so that an npm or a dpkg of this machine
# cannot answer for the stand-ins.
tools=$work/tools
mkdir -p "$tools"
for t in sh find sed sort comm basename dirname mv rm mkdir chmod mktemp cat grep printf readlink ln tr; do
    ln -s "$(command -v "$t")" "$tools/$t"
done

bin=$work/bin
mkdir -p "$bin"
# dpkg-query: every package named in $work/installed counts as installed.
cat >"$bin/dpkg-query" <<'EOF'
#!/bin/sh
for last; do :; done
grep -qx "$last" "$STUB/installed" 2>/dev/null && printf installed && exit 0
exit 1
EOF
cat >"$bin/id" <<'EOF'
#!/bin/sh
[ "$1" = -u ] && cat "$STUB/uid"
EOF
# apt-get: records its arguments; an install also records what policy-rc.d
# answers for a start, then does what squid's maintainer script does.
cat >"$bin/apt-get" <<'EOF'
#!/bin/sh
echo "apt-get $*" >>"$STUB/calls"
case " $* " in *" install "*) ;; *) exit 0 ;; esac
policy=$HOLVIK_DEPS_ROOT/usr/sbin/policy-rc.d
if [ -x "$policy" ]; then
    "$policy" squid.service start && echo "policy 0" >>"$STUB/calls" || echo "policy $?" >>"$STUB/calls"
else
    echo "policy none" >>"$STUB/calls"
fi
case " $* " in *" squid "*)
    mkdir -p "$HOLVIK_DEPS_ROOT/etc/systemd/system/multi-user.target.wants" "$HOLVIK_DEPS_ROOT/etc/rc2.d"
    ln -sf /lib/systemd/system/squid.service "$HOLVIK_DEPS_ROOT/etc/systemd/system/multi-user.target.wants/squid.service"
    ln -sf ../init.d/squid "$HOLVIK_DEPS_ROOT/etc/rc2.d/S01squid"
esac
# A run that breaks off after squid was configured.
[ ! -f "$STUB/fail" ] || exit 100
EOF
cat >"$bin/deb-systemd-helper" <<'EOF'
#!/bin/sh
echo "deb-systemd-helper $*" >>"$STUB/calls"
[ "$1" = disable ] && rm -f "$HOLVIK_DEPS_ROOT"/etc/systemd/system/*.wants/"$2"
exit 0
EOF
cat >"$bin/update-rc.d" <<'EOF'
#!/bin/sh
echo "update-rc.d $*" >>"$STUB/calls"
if [ "$2" = disable ]; then
    for l in "$HOLVIK_DEPS_ROOT"/etc/rc[2-5].d/S[0-9][0-9]"$1"; do
        [ -e "$l" ] || [ -L "$l" ] || continue
        mv "$l" "$(dirname "$l")/K01$1"
    done
fi
exit 0
EOF
chmod +x "$bin"/*

# Runs the script in a fresh scratch root; leaves its exit status in $rc.
run() {
    rm -rf "$work/root" "$work/stub"
    mkdir -p "$work/root/etc/systemd/system/multi-user.target.wants" "$work/root/etc/rc2.d" "$work/stub"
    ln -s /lib/systemd/system/ssh.service "$work/root/etc/systemd/system/multi-user.target.wants/ssh.service"
    printf '%s\n' "$UID_" >"$work/stub/uid"
    printf '%s\n' $INSTALLED >"$work/stub/installed"
    : >"$work/stub/calls"
    [ -z "${POLICY:-}" ] || { mkdir -p "$work/root/usr/sbin"; printf '%s' "$POLICY" >"$work/root/usr/sbin/policy-rc.d"; }
    [ -z "${FAIL:-}" ] || : >"$work/stub/fail"
    set +e
    env -i PATH="$bin:$tools" STUB="$work/stub" HOLVIK_DEPS_ROOT="$work/root" \
        sh "$script" "$@" >"$work/stub/out" 2>&1
    rc=$?
    set -e
}
installed_line() { grep '^apt-get install' "$work/stub/calls" | tr ' ' '\n' | grep -v -e '^-' -e '^apt-get$' -e '^install$' | sort; }

UID_=0 INSTALLED=""
run;       [ "$rc" = 0 ] || fail "run set: exit $rc: $(cat "$work/stub/out")"
installed_line >"$work/run.set"
run test;  [ "$rc" = 0 ] || fail "test set: exit $rc"
installed_line >"$work/test.set"
run bench; [ "$rc" = 0 ] || fail "bench set: exit $rc"
installed_line >"$work/bench.set"
bench_calls=$(cat "$work/stub/calls")

# The run set holds what the application runs and nothing of the tests' or
# the benchmarks'.
for p in bubblewrap xdg-dbus-proxy slirp4netns rsync git libwebkit2gtk-4.1-dev; do
    grep -qx "$p" "$work/run.set" || fail "run set lacks $p"
done
for p in squid tinyproxy firejail socat clang googletest libgtest-dev python3-selenium python3-pytest \
         xvfb webkit2gtk-driver openbox xdotool xclip npm minisign gnome-keyring iptables; do
    if grep -qx "$p" "$work/run.set"; then fail "run set holds $p"; fi
done
# test = run + the tests' own; bench = test + exactly the peers.
[ -z "$(comm -23 "$work/run.set" "$work/test.set")" ] || fail "test set misses part of the run set"
for p in googletest xvfb webkit2gtk-driver python3-selenium gnome-keyring npm clang; do
    grep -qx "$p" "$work/test.set" || fail "test set lacks $p"
done
for p in squid tinyproxy firejail socat; do
    if grep -qx "$p" "$work/test.set"; then fail "test set holds $p"; fi
done
[ "$(comm -13 "$work/test.set" "$work/bench.set" | tr '\n' ' ')" = "firejail socat squid tinyproxy " ] \
    || fail "bench adds: $(comm -13 "$work/test.set" "$work/bench.set" | tr '\n' ' ')"

# Services: policy-rc.d refused the start during the install, squid's links
# were disabled through Debian's helpers, the existing ssh link was left
# alone, and the policy file is gone again.
echo "$bench_calls" | grep -qx 'policy 101' || fail "no start refused during the install: $bench_calls"
echo "$bench_calls" | grep -qx 'deb-systemd-helper disable squid.service' || fail "squid.service not disabled: $bench_calls"
echo "$bench_calls" | grep -qx 'update-rc.d squid disable' || fail "squid's SysV link not disabled: $bench_calls"
if echo "$bench_calls" | grep -q 'ssh'; then fail "a service enabled before was touched: $bench_calls"; fi
[ ! -e "$work/root/etc/systemd/system/multi-user.target.wants/squid.service" ] || fail "squid still enabled"
[ -L "$work/root/etc/systemd/system/multi-user.target.wants/ssh.service" ] || fail "ssh's link removed"
[ ! -e "$work/root/etc/rc2.d/S01squid" ] || fail "squid still starts under SysV init"
[ ! -e "$work/root/usr/sbin/policy-rc.d" ] || fail "policy-rc.d left behind"

# An administrator's own policy-rc.d is set aside for the install and put
# back byte for byte.
POLICY='#!/bin/sh
exit 0 # theirs
' run bench
[ "$rc" = 0 ] || fail "with a policy-rc.d: exit $rc"
grep -qx 'policy 101' "$work/stub/calls" || fail "their policy-rc.d answered during the install"
[ "$(cat "$work/root/usr/sbin/policy-rc.d")" = "$(printf '#!/bin/sh\nexit 0 # theirs\n')" ] || fail "their policy-rc.d not restored"
[ ! -e "$work/root/usr/sbin/policy-rc.d.holvik-saved" ] || fail "saved copy left behind"

# An install that fails part-way still leaves nothing enabled, and fails.
FAIL=1 run bench
[ "$rc" = 100 ] || fail "a failed install: exit $rc"
grep -qx 'deb-systemd-helper disable squid.service' "$work/stub/calls" || fail "a failed install left squid enabled"
[ ! -e "$work/root/etc/systemd/system/multi-user.target.wants/squid.service" ] || fail "squid still enabled after a failure"
[ ! -e "$work/root/usr/sbin/policy-rc.d" ] || fail "policy-rc.d left behind after a failure"

# As a user with packages missing: nothing installed, the way to do it named.
UID_=1000 run
[ "$rc" = 1 ] || fail "as a user: exit $rc"
[ ! -s "$work/stub/calls" ] || fail "as a user apt-get ran: $(cat "$work/stub/calls")"
grep -q "sudo make deps" "$work/stub/out" && grep -q "su -c 'make deps'" "$work/stub/out" \
    || fail "as a user: $(cat "$work/stub/out")"
UID_=1000 run test
grep -q "sudo make deps-test" "$work/stub/out" || fail "as a user, test set: $(cat "$work/stub/out")"

# Everything present: only dpkg is asked, as any user.
UID_=1000 INSTALLED=$(cat "$work/run.set") run
[ "$rc" = 0 ] && [ ! -s "$work/stub/calls" ] || fail "all present: exit $rc, calls $(cat "$work/stub/calls")"

UID_=0 INSTALLED="" run everything
[ "$rc" = 2 ] || fail "an unknown set: exit $rc"
echo "install-deps: ok"
