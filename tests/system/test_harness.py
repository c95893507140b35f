"""The harness's own reading of a console: every image test trusts it, so a
report it misses or a line it mangles must show up here first."""
import os
import sys

import harness

# (raw console, text after stripping)
STRIP_CASES = [
    # EDK2 clears the screen and sets its mode right before the image runs;
    # under "quiet" nothing of the stub's comes in between.
    ("\x1b[2J\x1b[01;01H\x1b[=3h\x1b[2J\x1b[01;01Horvek-payload: begin=orvek-demo\r\n",
     "orvek-payload: begin=orvek-demo\n"),
    ("\x1b[0m\x1b[35m\x1b[40mShell>\x1b[1;37;40m x", "Shell> x"),
    ("a\x1b[?25lb\x1b[?25hc", "abc"),             # private-mode parameters
    ("a\x1b[>0cb\x1b[<1;2Mc\x1b[2~d", "abcd"),      # other parameter and final bytes
    ("a\x1b[1 qb", "ab"),                          # an intermediate byte
    ("a\x1b]0;title\x07b\x1b]2;t\x1b\\c", "abc"),   # commands ended by BEL and by ESC \
    ("a\x1b(Bb\x1b)0c\x1b7d\x1b8e\x1bcf\x1b=g\x1b>h", "abcdefgh"),
    ("keep [=3h and ESC-less text\r\n", "keep [=3h and ESC-less text\n"),
]


def test_strip_ansi_sequences():
    for raw, want in STRIP_CASES:
        got = harness.strip_ansi(raw)
        assert got == want, (raw, got, want)


def test_report_read_after_firmware_screen_codes():
    # The fixture above, as a whole report: every line is found, the first
    # included, and a second report (a machine that ran it twice) is not mixed in.
    lines = ["begin=orvek-demo", "r0=0x00000000", "mode=svc", "end=psci-hvc"]
    body = "".join(f"orvek-payload: {line}\r\n" for line in lines)
    raw = "UEFI firmware\r\n\x1b[2J\x1b[01;01H\x1b[=3h\x1b[2J\x1b[01;01H" + body + body.replace("svc", "hyp")
    rep = harness.parse_report(harness.strip_ansi(raw))
    assert rep.complete and rep.pairs == [tuple(line.split("=", 1)) for line in lines], rep


def test_edk2_quiet_report_is_read_from_its_first_line():
    # The real thing: with "quiet" the stub prints nothing, so EDK2's screen
    # codes lie directly before the payload's first line.
    r = harness.boot_edk2(harness.image(), append="quiet", timeout=30)
    assert r.report.get("begin") == "orvek-demo" and r.report.complete, r.describe()
    assert r.report["chosen.bootargs"] == "quiet", r.describe()
    assert r.powered_off, r.describe()


def test_runner_fails_a_filter_that_matches_nothing():
    # A mistyped -k must not pass as a green run of no tests.
    res = harness.run_tool([sys.executable, os.path.join(harness.ROOT, "tests", "system", "run.py"),
                            "-k", "no-such-test-name"], timeout=60)
    assert res.returncode == 1 and "no test matches" in res.stdout, (res.stdout, res.stderr)
