"""`orvek bench` measures what it says, on the small demo image (a second):
the overhead is the file less the XZ stream and its size word, the stack
and heap marks lie inside their areas and are not empty, and the XZ decode
is part of the instructions to kernel entry. Run twice, the instruction
counts agree (QEMU's -icount makes them repeatable)."""
import os
import sys

import pytest

import harness


@pytest.fixture(scope="module", autouse=True)
def prepare():
    harness.image("demo")


def test_bench_figures_on_the_demo_image():
    harness.require("gdb-multiarch")
    tools = os.path.join(harness.ROOT, "tools")
    if tools not in sys.path:
        sys.path.insert(0, tools)
    from orvek_cli import bench, inspect  # noqa: E402
    img = harness.image("demo")
    a = bench.measure(img)
    fields, errors = inspect.inspect_image(img)
    assert not errors, errors
    assert a["overhead"] == os.path.getsize(img) - fields["payload_size"] - 4, a
    assert 0 < a["stack_high_water"] < a["stack_size"] == 0x1000, a
    # The XZ decoder takes its working memory (about 29 KB) from the heap.
    assert 20000 < a["heap_high_water"] < a["heap_size"] == 0x10000, a
    assert 0 < a["instructions_xz"] < a["instructions_total"], a
    b = bench.measure(img)
    assert (a["instructions_total"], a["instructions_xz"]) == (b["instructions_total"], b["instructions_xz"])
