#!/usr/bin/env python3
"""Runs the end-to-end suite against relayhub.exe under Wine:

  windows_e2e.py RELAYHUB_EXE WINE [TEST_FILE ...]

The tests start a wrapper (build/windows-e2e/relayhub) where they would
start the Linux binary: it runs relayhub.exe under Wine with the same
arguments, in the same folder. Windows has no signals: the wrapper turns a
SIGTERM or SIGINT into the Ctrl+C that Wine gives a console program.

What Wine or the Windows build cannot serve is skipped by one list,
tests/e2e/wine_skips.txt, each entry with its reason. The run prints every
reason with the number of tests it skipped, the counts of passed, skipped
and failed tests, and each failed test; a file's whole output is kept in
build/windows-e2e/. Three test files run at a time: under Wine most of a
test's time is spent waiting. Exit status 1 when a test failed or a file
did not finish."""
import collections
import concurrent.futures
import os
import re
import shlex
import subprocess
import sys
import time

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
E2E = os.path.join(ROOT, "tests", "e2e")
SKIPS = os.path.join(E2E, "wine_skips.txt")
FILE_TIMEOUT = 900
# The files that take longest under Wine start first, so that the last to
# end is a short one.
LONG = ("test_admission.py", "test_relay.py", "test_cli.py", "test_messages.py", "test_page.py",
        "test_rooms.py", "test_listen_reload.py")

SUMMARY = re.compile(r"(\d+) (passed|failed|skipped|error|errors)\b")
SKIPPED = re.compile(r"^SKIPPED \[(\d+)\] [^:]+(?::\d+)?: (.*)$", re.M)
FAILED = re.compile(r"^(?:FAILED|ERROR) .*$", re.M)
LOGS = os.path.join(ROOT, "build", "windows-e2e")


WRAPPER = """#!/usr/bin/env bash
# relayhub.exe under Wine in place of the Linux binary (made by windows_e2e.py).
export WINEPREFIX=%(prefix)s WINEDEBUG=-all
%(wine)s %(exe)s "$@" &
child=$!
trap 'kill -INT $child 2>/dev/null' TERM INT
while :; do
  wait $child
  code=$?
  kill -0 $child 2>/dev/null || break
done
exit $code
"""


def wrapper(exe, wine, prefix):
    path = os.path.join(LOGS, "relayhub")
    with open(path, "w") as f:
        f.write(WRAPPER % {"prefix": shlex.quote(prefix), "wine": shlex.quote(wine),
                           "exe": shlex.quote(exe)})
    os.chmod(path, 0o755)
    return path


def openssl_version(build):
    """The version text of the OpenSSL that relayhub.exe is linked with."""
    cache = open(os.path.join(build, "CMakeCache.txt")).read()
    include = re.search(r"^OPENSSL_INCLUDE_DIR:\w+=(.*)$", cache, re.M).group(1)
    header = open(os.path.join(include, "openssl", "opensslv.h")).read()
    return re.search(r'OPENSSL_VERSION_TEXT\s+"([^"]+)"', header).group(1)


def run(test_file, env):
    start = time.monotonic()
    argv = ["/usr/bin/python3", "-m", "pytest", "-q", "-rfEs", "-p", "no:cacheprovider",
            test_file]
    try:
        p = subprocess.run(argv, cwd=E2E, env=env, stdin=subprocess.DEVNULL,
                           capture_output=True, text=True, timeout=FILE_TIMEOUT)
        out, code = p.stdout + p.stderr, p.returncode
    except subprocess.TimeoutExpired as e:
        out = e.stdout or ""
        if isinstance(out, bytes):
            out = out.decode(errors="replace")
        out, code = out + "\n!! did not finish in %d s" % FILE_TIMEOUT, -1
    return test_file, code, out, time.monotonic() - start


def main():
    if len(sys.argv) < 3:
        sys.exit(__doc__)
    exe, wine = os.path.abspath(sys.argv[1]), sys.argv[2]
    files = sys.argv[3:] or sorted(f for f in os.listdir(E2E)
                                   if f.startswith("test_") and f.endswith(".py"))
    prefix = os.environ.get("WINEPREFIX") or os.path.join(ROOT, "build", "wine")
    os.makedirs(LOGS, exist_ok=True)
    env = dict(os.environ, RELAYHUB=wrapper(exe, wine, prefix), RELAYHUB_SKIPS=SKIPS,
               RELAYHUB_BUILD=os.path.dirname(exe), WINEPREFIX=prefix, WINEDEBUG="-all",
               RELAYHUB_OPENSSL_VERSION=openssl_version(os.path.dirname(exe)),
               RELAYHUB_PROGRAM_NAME="Z:" + exe.replace("/", "\\"))
    # The first Wine program of a prefix starts the prefix's own services,
    # and they keep the pipes they inherit open: started by a test's relay,
    # its output never ends. They are started here on pipes of no test's,
    # and the server is kept (-p) until the end, so that none starts again.
    server = os.path.join(os.path.dirname(wine), "wineserver")
    subprocess.run([server, "-p"], env=env, stderr=subprocess.DEVNULL)
    subprocess.run([wine, "cmd", "/c", "exit"], env=env, stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, timeout=300)
    counts = collections.Counter()
    reasons = collections.Counter()
    failed = []
    begin = time.monotonic()
    with concurrent.futures.ThreadPoolExecutor(3) as pool:
        files.sort(key=lambda f: (f not in LONG, LONG.index(f) if f in LONG else 0, f))
        runs = [pool.submit(run, f, env) for f in files]
        for done in concurrent.futures.as_completed(runs):
            test_file, code, out, secs = done.result()
            with open(os.path.join(LOGS, test_file + ".log"), "w") as log:
                log.write(out)
            tail = out.strip().splitlines()[-1] if out.strip() else ""
            got = collections.Counter()
            for n, what in SUMMARY.findall(tail):
                got["error" if what.startswith("error") else what] += int(n)
            counts.update(got)
            for n, reason in SKIPPED.findall(out):
                reasons[reason] += int(n)
            # pytest exits 5 when every test of a file was skipped.
            ok = code == 0 or (code == 5 and not got["failed"] and not got["error"])
            print(":: %-28s %4d s  %s" % (test_file, secs, tail if ok else "FAILED"), flush=True)
            if not ok:
                failed.append(test_file)
                for line in FAILED.findall(out) or [out.strip()[-2000:]]:
                    print("!!   " + line[:300], flush=True)
    # A relay a test killed outright leaves its Wine process behind.
    subprocess.run([server, "-k"], env=env, stderr=subprocess.DEVNULL)
    print(":: skipped under Wine, by reason:")
    for reason, n in sorted(reasons.items(), key=lambda kv: -kv[1]):
        print("::   %3d  %s" % (n, reason))
    print(":: end-to-end under Wine: %d passed, %d skipped, %d failed, %d errors in %.0f s"
          % (counts["passed"], counts["skipped"], counts["failed"], counts["error"],
             time.monotonic() - begin))
    if failed:
        print("!! failed: " + " ".join(failed))
        sys.exit(1)


if __name__ == "__main__":
    main()
