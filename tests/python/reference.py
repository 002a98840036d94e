"""NumPy float16 model of the GEMV kernels' fixed order of operations, and the operands the
tests feed both.

A NumPy float16 operation computes in float32 and rounds the result once to float16, which is
what the kernels do for every product and every sum, so the model gives their results bit for
bit. It is written from the order alone, vectorised over output features and work-items:

- work-item l (of 128) covers input indices l*S .. l*S+S-1, S = K/128; for each feature its
  partial sum is (...((0 + w0*x0) + w1*x1) + ...) + w(S-1)*x(S-1), in this order;
- the 128 partial sums P(0..127) of a feature are added as two halves of 64 items, each as an
  even chain (P(64h) + P(64h+2) + ... + P(64h+62), left to right) and an odd chain
  (P(64h+1) + ... + P(64h+63)); half sum S_h = E_h + O_h; result = S_0 + S_1.
"""
import numpy as np

WORK_ITEMS = 128
FEATURE_BLOCK = 16


def feature_rows(w_blocked):
    """The kernels' [N/16, K, 16] layout back as [N, K] rows (row f = feature f); the tests
    block weights the README's way (kernel_calls.feature_blocked)."""
    blocks, k, _ = w_blocked.shape
    return w_blocked.transpose(0, 2, 1).reshape(blocks * FEATURE_BLOCK, k)


def partial_sums(x, w):
    """[N, 128] float16: each work-item's sequential dot product for every feature."""
    n, k = w.shape
    steps = k // WORK_ITEMS
    w_items = w.reshape(n, WORK_ITEMS, steps)
    x_items = x.reshape(WORK_ITEMS, steps)
    acc = np.zeros((n, WORK_ITEMS), np.float16)
    for j in range(steps):
        acc = acc + w_items[:, :, j] * x_items[:, j]
    return acc


def reduce_partial_sums(p):
    """[N] float16: the fixed-order sum of [N, 128] partial sums."""
    half_sums = []
    for h in range(2):
        area_half = p[:, 64 * h:64 * h + 64]
        chains = []
        for chain in (area_half[:, 0::2], area_half[:, 1::2]):
            running = chain[:, 0]
            for i in range(1, chain.shape[1]):
                running = running + chain[:, i]
            chains.append(running)
        half_sums.append(chains[0] + chains[1])
    return half_sums[0] + half_sums[1]


def qlinear_reference(x, w):
    """Output row of the kernels for input row x ([K] or [1, K]) and weights w, both float16:
    w is [N/16, K, 16] (feature-blocked) or [N, K] (row f = feature f)."""
    x = np.asarray(x).reshape(-1)
    w = np.asarray(w)
    if w.ndim == 3:
        w = feature_rows(w)
    assert x.dtype == np.float16 and w.dtype == np.float16
    assert w.shape[1] == x.shape[0] and x.shape[0] % WORK_ITEMS == 0
    with np.errstate(all="ignore"):
        return reduce_partial_sums(partial_sums(x, w))


def _mixture(rng, shape, scale, subnormal, large, large_range):
    """float64 values of mixed sign: mostly normal(0, scale), with a share of binary16
    subnormal magnitudes and a share of large ones."""
    values = rng.normal(0.0, scale, shape)
    pick = rng.random(shape)
    tiny = pick < subnormal
    values[tiny] = rng.uniform(2.0**-24, 2.0**-14, np.count_nonzero(tiny))
    big = (pick >= subnormal) & (pick < subnormal + large)
    values[big] = rng.uniform(*large_range, np.count_nonzero(big))
    return values * rng.choice([-1.0, 1.0], shape)


def random_operands(seed, n, k):
    """Input row [K] and weights [N, K] as float64, before any rounding to binary16. Weights
    are mostly small, inputs mostly near 1; both carry binary16 subnormals and rare large
    values, so that some sums run into the binary16 range's ends."""
    rng = np.random.default_rng(seed)
    x = _mixture(rng, (k,), 1.0, 0.02, 0.005, (1000.0, 60000.0))
    w = _mixture(rng, (n, k), 0.05, 0.02, 0.002, (64.0, 2048.0))
    # Values halfway between binary16 neighbours, nudged far below float32 resolution: a
    # float or double operand must be rounded to binary16 directly to give the model's value.
    ties = rng.random(k) < 0.01
    grid = x[ties].astype(np.float16).astype(np.float64)
    ulp = np.spacing(np.abs(grid).astype(np.float16)).astype(np.float64)
    x[ties] = grid + np.sign(grid) * ulp / 2 * (1 + rng.choice([-1.0, 1.0], grid.shape) * 2.0**-30)
    return x, w


def assert_same_results(actual, expected):
    """Equal bit for bit, except that any NaN matches any NaN. actual may be float16, float32
    or float64; its values must be the float16 results exactly."""
    actual = np.asarray(actual).reshape(-1)
    expected = np.asarray(expected, np.float16).reshape(-1)
    assert actual.shape == expected.shape
    nan = np.isnan(expected)
    np.testing.assert_array_equal(np.isnan(actual), nan, err_msg="NaN lanes differ")
    as_half = actual.astype(np.float16)
    assert np.array_equal(as_half.astype(actual.dtype)[~nan], actual[~nan]), "not binary16 values"
    got, want = as_half.view(np.uint16)[~nan], expected.view(np.uint16)[~nan]
    bad = np.flatnonzero(got != want)
    assert bad.size == 0, (f"{bad.size} of {got.size} outputs differ, first at {np.flatnonzero(~nan)[bad[0]]}: "
                           f"got {got[bad[0]]:#06x}, want {want[bad[0]]:#06x}")
