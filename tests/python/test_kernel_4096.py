"""The 4096-wide kernel through korvane.forward, bit for bit against the NumPy model."""
import numpy as np
import pytest
import torch

import reference
from kernel_calls import element_operands, expected, forward

K = 4096
DTYPES = [torch.float16, torch.float32, torch.float64]


@pytest.mark.parametrize("dtype", DTYPES)
@pytest.mark.parametrize("n, seed", [(16, 0), (16, 1), (32, 2), (32, 3), (4096, 4), (4096, 5)])
def test_forward_equals_the_model(dtype, n, seed):
    x, w = element_operands(seed, n, K, dtype)
    reference.assert_same_results(forward(x, w), expected(x, w))


@pytest.mark.parametrize("dtype", DTYPES)
def test_both_weight_shapes_of_the_same_bytes_give_the_same_results(dtype):
    x, w = element_operands(6, 48, K, dtype)
    blocked = forward(x, w)
    assert np.array_equal(forward(x, w, flat_weights=True).view(np.uint8), blocked.view(np.uint8))
    reference.assert_same_results(blocked, expected(x, w))

