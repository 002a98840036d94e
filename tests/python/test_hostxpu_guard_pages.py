"""Guard-page mode (HOSTXPU_GUARD_PAGES=1), in fresh interpreters: buffers end
next to an inaccessible page, released memory is inaccessible, memory that a
queued kernel still reads is not released, and the other tests still pass."""
import os
import signal
import sys

import pytest

import hostxpu

pytestmark = pytest.mark.skipif(hostxpu.guard_pages_enabled(),
                                reason="starts its own guard-page interpreters")

GUARD = {"HOSTXPU_GUARD_PAGES": "1"}
FAULT = -signal.SIGSEGV


def test_buffers_are_16_byte_aligned_and_end_at_the_page(run_python):
    result = run_python("""
        import mmap, torch, hostxpu
        assert hostxpu.guard_pages_enabled()
        for nbytes in (1, 15, 16, 17, 1000, mmap.PAGESIZE, 3 * mmap.PAGESIZE + 5):
            for dtype in (torch.uint8, torch.float16, torch.float64):
                itemsize = torch.empty(0, dtype=dtype).element_size()
                count = (nbytes + itemsize - 1) // itemsize
                start = torch.empty(count, dtype=dtype, device="xpu").data_ptr()
                end = start + count * itemsize
                assert start % 16 == 0, (nbytes, dtype)
                assert -end % mmap.PAGESIZE <= 15, (nbytes, dtype)
    """, **GUARD)
    assert result.returncode == 0, result.stderr


READS = {
    # (kernel call, whether it must fault)
    "within the buffer": ("_testing.sum_(src, total)", False),
    "one element past the end": ("_testing.over_read(src, total)", True),
}


@pytest.mark.parametrize("call, faults", READS.values(), ids=READS.keys())
def test_a_read_past_the_end_faults(run_python, call, faults):
    result = run_python(f"""
        import torch, hostxpu
        from hostxpu import _testing
        src = torch.ones(1024, device="xpu")
        total = torch.zeros(1, device="xpu")
        {call}
        assert total.item() == 1024
    """, **GUARD)
    assert result.returncode == (FAULT if faults else 0), result.stderr


def test_released_memory_is_inaccessible(run_python):
    result = run_python("""
        import sys, torch, hostxpu
        from hostxpu import _testing
        x = torch.ones(1024, device="xpu")
        address = x.data_ptr()
        assert _testing.read_float_at(address) == 1.0
        del x
        hostxpu.synchronize()
        print("released", flush=True)
        _testing.read_float_at(address)
    """, **GUARD)
    assert result.stdout == "released\n" and result.returncode == FAULT, result.stderr


def test_memory_a_queued_kernel_reads_is_released_after_it(run_python):
    result = run_python("""
        import gc, torch, hostxpu
        from hostxpu import _testing
        n = 1 << 16
        src = torch.ones(n, device="xpu")
        total = torch.zeros(1, device="xpu")
        _testing.sum_(src, total, delay_ms=100)
        del src
        gc.collect()
        others = [torch.full((n,), 7.0, device="xpu") for _ in range(8)]
        assert total.item() == n
    """, **GUARD)
    assert result.returncode == 0, result.stderr


def test_every_other_test_passes_with_guard_pages(run_python):
    here = os.path.dirname(os.path.abspath(__file__))
    # Not the framework's samples: they run its CPU kernels on XPU memory, and OpenBLAS's
    # vector kernels (cgemv in LAPACK's complex SVD) load a few bytes past an operand's end,
    # which both allocators' 64-byte blocks hold but which here reach the guard page.
    samples = os.path.join(here, "test_framework_samples.py")
    result = run_python(f"""
        import sys, pytest
        sys.exit(pytest.main(["-q", "-p", "no:cacheprovider", {here!r},
                              "--ignore", {os.path.abspath(__file__)!r}, "--ignore", {samples!r}]))
    """, **GUARD)
    assert result.returncode == 0, result.stdout[-5000:] + result.stderr[-2000:]
