"""How the device runs its matrix products: in the submitting thread's floating-point mode on
whichever thread a tile runs, and a deep product (few tiles over a great depth) as a launch of
parts of the depth, the same bits with any number of kernel threads."""
import pytest
import torch

import hostxpu

# Products whose results are mostly subnormal floats: a's values times b's are about 2^-140.
SUBNORMAL_SCRIPT = """
    import hashlib, sys, torch, hostxpu
    torch.manual_seed(0)
    dtype = getattr(torch, sys.argv[1])
    flush = sys.argv[2] == "on"
    tiny = 2.0 ** -70 if dtype == torch.float32 else 2.0 ** -520
    digest, subnormals = hashlib.sha256(), 0
    # Threads started now take this thread's mode: the other one.
    torch.set_flush_denormal(not flush)
    (torch.randn(300, 300).to("xpu") @ torch.randn(300, 300).to("xpu")).cpu()
    for m, k, n in [(130, 400, 100), (64, 9000, 64), (3, 50, 7)]:
        a = (torch.randn(m, k, dtype=dtype) * tiny).to("xpu")
        b = (torch.randn(k, n, dtype=dtype) * tiny).to("xpu")
        torch.set_flush_denormal(flush)
        r = (a @ b).cpu()
        torch.set_flush_denormal(False)
        digest.update(r.contiguous().view(torch.uint8).numpy().tobytes())
        subnormals += int(((r != 0) & (r.abs() < torch.finfo(dtype).tiny)).sum())
    print(hostxpu.executor_threads(), subnormals, digest.hexdigest())
"""


@pytest.mark.parametrize("dtype", ["float32", "float64"])
@pytest.mark.parametrize("flush", ["on", "off"])
def test_every_tile_runs_in_the_submitting_threads_floating_point_mode(run_python, dtype, flush):
    runs = {}
    for threads in ("1", "2", None):
        env = {} if threads is None else {"HOSTXPU_THREADS": threads}
        for _ in range(2):
            done = run_python(SUBNORMAL_SCRIPT.replace("sys.argv[1]", repr(dtype)).replace("sys.argv[2]", repr(flush)),
                              timeout=300, **env)
            assert done.returncode == 0, done.stderr
            count, subnormals, digest = done.stdout.split()
            runs.setdefault(digest, []).append((count, int(subnormals)))
    assert len(runs) == 1, runs
    (results,) = runs.values()
    if flush == "on":
        assert all(subnormals == 0 for _, subnormals in results), results
    else:
        assert all(subnormals > 0 for _, subnormals in results), results


def test_a_product_leaves_the_calling_threads_mode_as_it_was():
    a = torch.randn(130, 400).to("xpu") * 2.0 ** -70
    b = torch.randn(400, 100).to("xpu") * 2.0 ** -70
    torch.set_flush_denormal(True)
    try:
        (a @ b).cpu()
        assert float(torch.tensor([2.0 ** -140]) * 1) == 0  # still flushing here
    finally:
        torch.set_flush_denormal(False)
    assert float(torch.tensor([2.0 ** -140]) * 1) == 2.0 ** -140


def product_kernels():
    return [e for e in hostxpu.launch_trace() if "matrix_product" in e.kernel_name]


def v(*shape, dtype=torch.float32):
    return torch.randn(*shape, dtype=torch.float64).to(dtype)


# Deep products: one tile, or a few, over a great depth. (name, operands, call)
DEEP = [
    ("dot", lambda d: (v(2 ** 22 + 5, dtype=d), v(2 ** 22 + 5, dtype=d)), torch.dot),
    ("mv of 8 rows", lambda d: (v(8, 2 ** 20, dtype=d), v(2 ** 20, dtype=d)), torch.mv),
    ("mm 64 x 2^17 x 64", lambda d: (v(64, 2 ** 17, dtype=d), v(2 ** 17, 64, dtype=d)), torch.mm),
    ("a weight gradient", lambda d: (v(2 ** 16, 40, dtype=d).t(), v(2 ** 16, 48, dtype=d)), torch.mm),
    ("linear of 8 rows by 40 weights", lambda d: (v(8, 2 ** 18, dtype=d), v(40, 2 ** 18, dtype=d).t()), torch.mm),
    ("addmm scaled, with an input", lambda d: (v(30, 2 ** 16, dtype=d), v(2 ** 16, 20, dtype=d)),
     lambda a, b: torch.addmm(torch.ones(20, dtype=a.dtype, device=a.device), a, b, beta=0.5, alpha=2)),
]


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float32, torch.float64], ids=str)
@pytest.mark.parametrize("name, operands, call", DEEP, ids=[c[0] for c in DEEP])
def test_a_deep_product_is_a_launch_of_parts_of_the_depth(name, operands, call, dtype):
    a, b = operands(dtype)
    hostxpu.clear_launch_trace()
    result = call(a.to("xpu"), b.to("xpu"))
    launches = product_kernels()
    # Its parts, then their sums: work-groups of their own, not the calling thread's work.
    assert len(launches) == 2 and launches[0].global_size > launches[1].global_size, launches
    exact = call(a.double(), b.double())
    magnitude = call(a.double().abs(), b.double().abs())
    depth = a.shape[-1]
    roundoff = {torch.float16: 2.0 ** -11, torch.bfloat16: 2.0 ** -8}.get(dtype, 0)
    sum_roundoff = 2.0 ** -53 if dtype == torch.float64 else 2.0 ** -24
    bound = roundoff * exact.abs() + (depth + 2) * sum_roundoff * magnitude * (1 + roundoff)
    error = (result.cpu().double() - exact).abs()
    assert bool((error <= bound + 1e-300).all()), f"worst error {(error / bound).max().item():.3g} x the bound"


# A product in a process whose address space is limited (RLIMIT_AS, as `ulimit -v` sets it): set
# before the framework is loaded, so that every thread runs under it.
SHORT_ADDRESS_SPACE_SCRIPT = """
    import resource, sys
    limit = int(sys.argv[1]) * 1024
    resource.setrlimit(resource.RLIMIT_AS, (limit, limit))
    import torch, hostxpu
    torch.manual_seed(0)
    dtype = getattr(torch, sys.argv[2])
    a, b = torch.randn(1024, 1024).to(dtype), torch.randn(1024, 1024).to(dtype)
    try:
        c = (a.to("xpu") @ b.to("xpu")).cpu()
    except RuntimeError as e:
        print("raised", e)
    else:
        torch.save((a, b, c), sys.argv[3])
        print("computed")
"""


@pytest.mark.parametrize("kib, dtype", [(4000000, "float32"), (3500000, "float32"), (3000000, "float32"),
                                        (4000000, "float64"), (4000000, "float16"), (3000000, "bfloat16")])
def test_a_product_under_a_short_address_space_finishes_or_raises(run_python, tmp_path, kib, dtype):
    saved = tmp_path / "product.pt"
    script = SHORT_ADDRESS_SPACE_SCRIPT.replace("sys.argv[1]", repr(str(kib))).replace(
        "sys.argv[2]", repr(dtype)).replace("sys.argv[3]", repr(str(saved)))
    done = run_python(script, timeout=60)
    assert done.returncode == 0, done.stderr
    assert done.stdout.startswith(("computed", "raised")), done.stdout
    if done.stdout.startswith("computed"):
        a, b, c = torch.load(saved)
        exact, magnitude = a.double() @ b.double(), a.double().abs() @ b.double().abs()
        roundoff = {"float16": 2.0 ** -11, "bfloat16": 2.0 ** -8}.get(dtype, 0)
        sum_roundoff = 2.0 ** -53 if dtype == "float64" else 2.0 ** -24
        bound = roundoff * exact.abs() + 1026 * sum_roundoff * magnitude * (1 + roundoff)
        assert bool(((c.double() - exact).abs() <= bound).all())
