"""The 11008-wide kernel through korvane.forward, bit for bit against the NumPy model."""
import os

import pytest
import torch

import reference
from kernel_calls import element_operands, expected, forward

K = 11008
DTYPES = [torch.float16, torch.float32, torch.float64]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("n, seed", [(16, 0), (16, 1), (4096, 2), (4096, 3), (11008, 4)])
def test_forward_equals_the_model(dtype, n, seed):
    x, w = element_operands(seed, n, K, dtype)
    reference.assert_same_results(forward(x, w), expected(x, w))


def test_operands_that_end_at_an_inaccessible_page(run_python):
    """In guard-page mode input, weights and output each end at an inaccessible page, so a
    load past the end of the 11008-element row would fault."""
    result = run_python(f"""
        import sys
        sys.path.insert(0, {os.path.dirname(os.path.abspath(__file__))!r})
        import torch, reference
        from kernel_calls import element_operands, expected, forward
        for dtype in (torch.float16, torch.float32, torch.float64):
            x, w = element_operands(7, 32, 11008, dtype)
            reference.assert_same_results(forward(x, w, flat_weights=True), expected(x, w))
    """, HOSTXPU_GUARD_PAGES="1")
    assert result.returncode == 0, result.stderr
