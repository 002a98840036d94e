"""korvane.forward on operands from reference.random_operands, and the model's answer to them."""
import pathlib
import sys

import numpy as np
import torch

import hostxpu  # noqa: F401  (the XPU device)
import korvane
import reference

# The weights are blocked by the README example's own function, which the results against the
# model thereby check.
sys.path.append(str(pathlib.Path(__file__).resolve().parents[2] / "examples"))
from readme_example import feature_blocked  # noqa: E402

NUMPY_TYPES = {torch.float16: np.float16, torch.float32: np.float32, torch.float64: np.float64}


def element_operands(seed, n, k, dtype):
    """Input row [K] and weights [N, K] in the element type; NumPy rounds double directly to
    half, where torch would go through float."""
    x, w = reference.random_operands(seed, n, k)
    numpy_type = NUMPY_TYPES[dtype]
    return x.astype(numpy_type, copy=False), w.astype(numpy_type, copy=False)


def forward(x, w, flat_weights=False):
    """korvane.forward on XPU copies of x and of w's feature-blocked bytes, the weights shaped
    [N/16, K, 16] or, with flat_weights, [N, K]; the output row as a NumPy array."""
    blocked = feature_blocked(torch.from_numpy(w))
    if flat_weights:
        blocked = blocked.reshape(w.shape)
    x_xpu = torch.from_numpy(x).reshape(1, -1).to("xpu")
    w_xpu = blocked.to("xpu")
    del blocked
    out = korvane.forward(x_xpu, w_xpu)
    assert out.shape == (1, w.shape[0]) and out.dtype == x_xpu.dtype and out.device.type == "xpu"
    return out.cpu().numpy().reshape(-1)


def expected(x, w):
    """The model's output for operands of any element type, rounded to half first."""
    return reference.qlinear_reference(x.astype(np.float16), w.astype(np.float16))
