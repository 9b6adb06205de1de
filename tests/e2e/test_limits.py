"""Resource limits through the real application, the whole stack running as
an unprivileged user (see test_launch.py): a graphical tool launched in an
environment with CPU and memory limits sees the limited machine.

There is no user manager here (PID 1 is not systemd), so systemd-run and
systemctl are recording stand-ins on PATH: systemd-run checks and records
its argv, then runs the command; systemctl answers the scope's control group
with one that has no memory.current, as on these hybrid-cgroup hosts.
"""

import json
import os

from conftest import invoke, wait_until
from test_launch import NOBODY, ok, stack  # noqa: F401 (stack is a fixture)

LIMITED_TOOL = r"""#!/bin/sh
if [ "$1" = "--version" ]; then echo "1.90.0"; exit 0; fi
out="$PWD/.limits"
{
  echo "nproc $(nproc)"
  echo "cpuinfo $(grep -c ^processor /proc/cpuinfo)"
  echo "online $(cat /sys/devices/system/cpu/online)"
  echo "statcpus $(grep -c '^cpu[0-9]' /proc/stat)"
  echo "memtotal $(grep ^MemTotal: /proc/meminfo | tr -s ' ')"
  empty=0; changes=0; prev=""; i=0
  while [ $i -lt 80 ]; do
    s=""; m=""
    read -r s < /proc/stat; read -r m < /proc/meminfo
    [ -z "$s" ] || [ -z "$m" ] && empty=$((empty+1))
    [ "$s" != "$prev" ] && changes=$((changes+1))
    prev="$s"; i=$((i+1)); sleep 0.03
  done
  echo "empty $empty"
  echo "changes $changes"
} > "$out.tmp" 2>&1
mv "$out.tmp" "$out"
"""

SYSTEMD_RUN = r"""#!/bin/sh
printf '%s\n' "$*" >> "$(dirname "$0")/../scope-argv"
[ "$1 $2 $3 $4" = '--user --scope --quiet --collect' ] || exit 99
while [ "$1" != -- ]; do shift; done; shift
exec "$@"
"""

SYSTEMCTL = "#!/bin/sh\necho /\n"


def put_program(path, text):
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, 0o755)
    os.lchown(path, NOBODY, NOBODY)


def test_limited_tool_sees_the_limited_machine(stack):
    put_program(os.path.join(stack.bin, "systemd-run"), SYSTEMD_RUN)
    put_program(os.path.join(stack.bin, "systemctl"), SYSTEMCTL)
    put_program(os.path.join(stack.bin, "code"), LIMITED_TOOL)
    assert ok(invoke(stack.driver, "systemd_run_available")) is True
    env = ok(invoke(stack.driver, "environment_create",
                    {"name": "Limited", "folders": [stack.ws], "toolProfileIds": ["vs-code"]}))
    ok(invoke(stack.driver, "environment_set_resource_limits",
              {"environmentId": env["id"], "cpuPercent": 150, "memoryMb": 512, "maxTasks": 64}))
    launched = ok(invoke(stack.driver, "environment_launch_tool", {"environmentId": env["id"], "profileId": "vs-code"}))
    session = launched["session"]
    assert session["scope_unit"] == f"holvik-{session['id']}.scope"
    report = os.path.join(stack.ws, ".limits")
    wait_until(lambda: os.path.exists(report), 40, "the tool's report")
    seen = {}
    with open(report) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition(" ")
            seen[key] = value
    n = str(min(2, os.cpu_count()))
    assert seen["nproc"] == n, seen
    assert seen["cpuinfo"] == n, seen
    assert seen["online"] == ("0" if n == "1" else "0-1"), seen
    assert seen["statcpus"] == n, seen
    assert seen["memtotal"] == "MemTotal: 524288 kB", seen
    assert seen["empty"] == "0", seen
    assert int(seen["changes"]) >= 3, seen

    with open(os.path.join(stack.root, "scope-argv")) as f:
        calls = f.read().splitlines()
    assert calls[-1].startswith(
        f"--user --scope --quiet --collect --unit=holvik-{session['id']} --property=CPUQuota=150% "
        "--property=AllowedCPUs=0-1 --property=MemoryMax=512M --property=TasksMax=64 -- "), calls
    wait_until(lambda: ok(invoke(stack.driver, "launcher_list")) == [], 20, "the session's end")
    # The session leaves the list first; its synthetic files go right after.
    files = os.path.join(stack.root, "config/holvik-desktop/ephemeral/procfs-overlay", session["id"])
    wait_until(lambda: not os.path.exists(files), 10, "the session's synthetic files to go")
