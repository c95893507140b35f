"""The command line at its edges: a bad path or number is refused at once
with one line that names it, no traceback, and nothing written; and the
fuzz stage of `orvek test` fails a target on its own failing input."""
import os
import re
import subprocess
import sys

import pytest

import harness

sys.path.insert(0, harness.ROOT)
from tools.orvek_cli import fuzz as orvek_fuzz  # noqa: E402

ORVEK = os.path.join(harness.ROOT, "orvek")


def _orvek(*args, cwd=None):
    return harness.run_tool([sys.executable, ORVEK, *args], timeout=60, cwd=cwd)


def _tree(top):
    """Every path under `top`, for "nothing written"."""
    found = set()
    for dirpath, dirnames, names in os.walk(top):
        found.update(os.path.relpath(os.path.join(dirpath, n), top) for n in dirnames + names)
    return found


def _one_error(res, path, why):
    """Exit non-zero, and stderr is the one line `orvek: error: PATH: why...`."""
    assert res.returncode != 0, (res.stdout, res.stderr)
    assert "Traceback" not in res.stdout + res.stderr, res.stderr
    lines = [line for line in res.stderr.splitlines() if line.strip()]
    assert len(lines) == 1 and lines[0].startswith(f"orvek: error: {path}: {why}"), res.stderr


def _make(tmp, layout):
    """The files and directories a case starts from, under tmp."""
    for name, kind in layout.items():
        path = os.path.join(tmp, name)
        if kind == "dir":
            os.makedirs(path)
        else:
            with open(path, "wb") as f:
                f.write(b"x")


# (id, files to make in the work directory, arguments ({tmp} is it), path named, why)
BAD_PATHS = [
    ("out_is_a_directory", {"out": "dir"}, ["build", "--out", "{tmp}/out"], "{tmp}/out", "is a directory"),
    ("out_under_a_file", {"file": "file"}, ["build", "--out", "{tmp}/file/x.img"], "{tmp}/file/x.img",
     "not a directory"),
    ("out_where_no_file_can_be_made", {}, ["build", "--out", "/proc/orvek-x.img"], "/proc/orvek-x.img",
     "cannot write in /proc"),
    ("out_elf_is_a_directory", {"x.img.elf": "dir"}, ["build", "--out", "{tmp}/x.img"], "{tmp}/x.img",
     "{tmp}/x.img.elf, where its ELF goes, is a directory"),
    ("payload_is_a_directory", {"p": "dir"}, ["build", "--payload", "{tmp}/p", "--out", "{tmp}/x.img"],
     "{tmp}/p", "is a directory"),
    ("inspect_a_directory", {"d": "dir"}, ["inspect", "{tmp}/d"], "{tmp}/d", "is a directory"),
    ("inspect_a_missing_file", {}, ["inspect", "{tmp}/none.img"], "{tmp}/none.img", "no such file"),
    ("boot_a_directory", {"d": "dir"}, ["boot", "{tmp}/d"], "{tmp}/d", "is a directory"),
    ("boot_an_initrd_directory", {"x.img": "file", "d": "dir"}, ["boot", "{tmp}/x.img", "--initrd", "{tmp}/d"],
     "{tmp}/d", "is a directory"),
    ("bench_a_directory", {"d": "dir"}, ["bench", "{tmp}/d"], "{tmp}/d", "is a directory"),
]


@pytest.mark.parametrize("layout, args, path, why", [c[1:] for c in BAD_PATHS], ids=[c[0] for c in BAD_PATHS])
def test_a_bad_path_is_refused_and_nothing_is_written(layout, args, path, why):
    with harness.workdir() as tmp:
        _make(tmp, layout)
        before = _tree(tmp)
        res = _orvek(*(a.format(tmp=tmp) for a in args), cwd=tmp)
        _one_error(res, path.format(tmp=tmp), why.format(tmp=tmp))
        assert _tree(tmp) == before, sorted(_tree(tmp) - before)
    assert not os.path.exists("/proc/orvek-x.img")


def test_build_writes_the_image_and_its_elf_and_nothing_else():
    # Into directories that do not exist yet: they are made, and only the
    # image and the ELF it was linked from land there.
    with harness.workdir() as tmp:
        out = os.path.join(tmp, "a", "b", "x.img")
        res = _orvek("build", "--out", out)
        assert res.returncode == 0, res.stderr
        assert sorted(os.listdir(os.path.dirname(out))) == ["x.img", "x.img.elf"]
        assert harness.elf_symbols(out + ".elf"), "no symbols in the ELF"


# (subcommand and arguments, the option refused): each refused before
# anything is built or run. A fuzz run of 0 s would never end, a boot of 0 s
# would time out at once.
BAD_NUMBERS = [
    (["fuzz", "--seconds", "0"], "--seconds"),
    (["fuzz", "--seconds", "-5"], "--seconds"),
    (["fuzz", "--jobs", "0"], "--jobs"),
    (["boot", "--timeout", "0"], "--timeout"),
    (["boot", "--timeout", "-1"], "--timeout"),
    (["boot", "--timeout", "nan"], "--timeout"),
    (["boot", "--timeout", "inf"], "--timeout"),
    (["demo", "--timeout", "0"], "--timeout"),
]


@pytest.mark.parametrize("args, option", BAD_NUMBERS, ids=[" ".join(a) for a, _ in BAD_NUMBERS])
def test_a_number_that_is_not_above_zero_is_refused_at_once(args, option):
    res = _orvek(*args)
    assert res.returncode != 0, (res.stdout, res.stderr)
    assert "Traceback" not in res.stdout + res.stderr, res.stderr
    errors = [line for line in res.stderr.splitlines() if "error:" in line]
    assert len(errors) == 1 and re.match(rf"orvek {args[0]}: error: argument {option}: '{re.escape(args[-1])}'",
                                         errors[0]), res.stderr
    assert res.stdout == "", res.stdout  # nothing started


# ---------------------------------------------------------------------------
# The fuzz stage: a regression input that fails fails its target on that
# input, wherever in the target's directory libFuzzer would load it from.

TOY_TARGET = """
#include <stddef.h>
#include <stdint.h>
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size >= 3 && data[0] == 'B' && data[1] == 'A' && data[2] == 'D') __builtin_trap();
  return 0;
}
"""


def _toy_target():
    """A libFuzzer target that traps on inputs starting with "BAD"."""
    def make():
        harness.require("clang++-14")
        out = os.path.join(harness.TEST_BUILD, "fuzz-toy")
        os.makedirs(out, exist_ok=True)
        src = os.path.join(out, "toy_fuzz.cc")
        with open(src, "w") as f:
            f.write(TOY_TARGET)
        binary = os.path.join(out, "fuzz_toy")
        subprocess.run(["clang++-14", "-m32", "-fsanitize=fuzzer", src, "-o", binary + ".tmp"], check=True)
        os.replace(binary + ".tmp", binary)
        return out
    return harness.once_per_run("fuzz-toy", make)


@pytest.mark.parametrize("bad", ["bad", ".bad", "sub/bad"])
def test_a_failing_regression_input_fails_its_target(bad, monkeypatch):
    binaries = _toy_target()
    with harness.workdir() as tmp:
        regressions = os.path.join(tmp, "regressions", "toy")
        for name, data in (("good", b"GOOD"), (bad, b"BAD")):
            os.makedirs(os.path.dirname(os.path.join(regressions, name)), exist_ok=True)
            with open(os.path.join(regressions, name), "wb") as f:
                f.write(data)
        findings = os.path.join(tmp, "findings")
        for name, value in (("SOURCES", tmp), ("BINARIES", binaries), ("FINDINGS", findings)):
            monkeypatch.setattr(orvek_fuzz, name, value)
        ok, report = orvek_fuzz._ci_target("toy")
        text = "\n".join(report)
        assert not ok, text
        named = os.path.relpath(os.path.join(regressions, bad), orvek_fuzz.ROOT)
        assert report[0] == f"fuzz: toy: {named} failed", text
        assert "s run failed" not in text, text  # not left to the timed run
        assert not os.path.exists(findings), text
