#!/usr/bin/env bash
# How much processor time plomek takes while it waits at the volume prompt.
#
# Runs the tool under a pseudo-terminal on a volume 1 that says the file goes
# on, lets it wait at the "Mount Volume 2" prompt for a while with no key
# pressed, then answers Ctrl-C. Prints the CPU time (user + system) spent
# during the wait, the times the process woke up in it, and the CPU time of
# the whole run.
#
#   bench/key_wait_cpu.sh [path/to/plomek] [seconds]   (defaults: build/plomek, 5)
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
bin=${1:-$here/../build/plomek}
seconds=${2:-5}
[ -x "$bin" ] || { echo "no plomek binary at $bin (build it first)" >&2; exit 2; }

exec python3 - "$bin" "$seconds" <<'PY'
import os, pty, select, struct, sys, tempfile, time

binary, seconds = sys.argv[1], float(sys.argv[2])

# Volume 1 of a file that goes on: a header (continued) and one object.
header = struct.pack('<HH', 1, 24) + struct.pack('<HH', 0xFACE, 0xD011) + bytes(6) \
    + struct.pack('<HHH', 1, 1, 1) + bytes(4)
obj = struct.pack('<HH', 2, 26) + bytes(14) + struct.pack('<HH', 0, 0) + bytes(4)
tmp = tempfile.mkdtemp(prefix='plomek-bench-')
path = os.path.join(tmp, 'WAIT.SER')
with open(path, 'wb') as f:
    f.write(header + obj)

def read_until(fd, text, timeout):
    seen, end = b'', time.monotonic() + timeout
    while text not in seen:
        left = end - time.monotonic()
        if left <= 0 or not select.select([fd], [], [], left)[0]:
            raise SystemExit('prompt did not appear; got %r' % seen)
        seen += os.read(fd, 4096)

def cpu_and_wakeups(pid):
    with open('/proc/%d/stat' % pid) as f:
        fields = f.read().rsplit(')', 1)[1].split()
    ticks = int(fields[11]) + int(fields[12])  # utime + stime
    with open('/proc/%d/status' % pid) as f:
        status = dict(line.split(':', 1) for line in f)
    switches = int(status['voluntary_ctxt_switches']) + int(status['nonvoluntary_ctxt_switches'])
    return ticks / os.sysconf('SC_CLK_TCK'), switches

pid, master = pty.fork()
if pid == 0:
    os.execv(binary, [binary, path])

try:
    read_until(master, b'Ctrl-C quits', 5)
    cpu0, wake0 = cpu_and_wakeups(pid)
    t0 = time.monotonic()
    time.sleep(seconds)
    cpu1, wake1 = cpu_and_wakeups(pid)
    wall = time.monotonic() - t0
    os.write(master, b'\x03')
    _, status, usage = os.wait4(pid, 0)
finally:
    os.close(master)
    os.remove(path)
    os.rmdir(tmp)

print('wait at the prompt: %.2f s wall' % wall)
print('  CPU (user+sys) during the wait: %.3f s (%.3f%% of one processor; /proc, %d ms ticks)'
      % (cpu1 - cpu0, 100 * (cpu1 - cpu0) / wall, 1000 // os.sysconf('SC_CLK_TCK')))
print('  wake-ups (context switches) during the wait: %d (%.1f per second)'
      % (wake1 - wake0, (wake1 - wake0) / wall))
print('whole run, from getrusage of the reaped process: user %.6f s, sys %.6f s, total %.6f s'
      % (usage.ru_utime, usage.ru_stime, usage.ru_utime + usage.ru_stime))
print('exit status after Ctrl-C: %d' % (os.waitstatus_to_exitcode(status)))
PY
