"""The device's own matrix products (mm, addmm, bmm, baddbmm, addmv, mv, dot, and so linear and
matmul): launches on the current stream, each result within one rounding to its type of a
single-precision sum of the exact product (double: of a double sum), the same bits with any
number of kernel threads, and the framework's own errors."""
import pytest
import torch
import torch.nn.functional as F

import hostxpu

TYPES = [torch.float16, torch.bfloat16, torch.float32, torch.float64]
# Unit roundoff of each result type and of its sums.
ROUNDOFF = {torch.float16: 2.0 ** -11, torch.bfloat16: 2.0 ** -8, torch.float32: 2.0 ** -24,
            torch.float64: 2.0 ** -53}
SUM_ROUNDOFF = {torch.float16: 2.0 ** -24, torch.bfloat16: 2.0 ** -24, torch.float32: 2.0 ** -24,
                torch.float64: 2.0 ** -53}
# Half the spacing of the type's subnormals: the error of rounding a tiny result.
TINY = {torch.float16: 2.0 ** -25, torch.bfloat16: 2.0 ** -134, torch.float32: 2.0 ** -150,
        torch.float64: 0.0}


def values(*shape, dtype):
    return torch.randn(*shape, dtype=torch.float64).to(dtype)


def transposed(*shape, dtype):
    """A tensor of `shape` laid out as its transpose: strides (1, rows)."""
    return values(*reversed(shape), dtype=dtype).t()


def strided(*shape, dtype):
    """A tensor of `shape` whose rows are every other row of a larger one."""
    return values(shape[0] * 2, *shape[1:], dtype=dtype)[::2]


def check_within_one_rounding(result, exact, magnitude, depth, dtype):
    """result against the exact product (float64 of the operands' values): within one rounding
    to dtype of a sum carrying at most depth + 2 roundings of its accumulation type, relative
    to `magnitude` (the sum of the absolute terms)."""
    assert result.dtype == dtype and result.shape == exact.shape
    sum_error = (depth + 2) * SUM_ROUNDOFF[dtype] * magnitude
    bound = ROUNDOFF[dtype] * (exact.abs() + sum_error) + sum_error + TINY[dtype]
    error = (result.cpu().double() - exact).abs()
    assert bool((error <= bound).all()), f"worst error {(error / bound).max().item():.3g} x the bound"


def product_cases():
    cases = []
    for m in (2, 8, 128):
        for k in (1, 4096, 11008):
            cases.append((f"linear M={m} K={k}", m, k))
    return cases


@pytest.mark.parametrize("dtype", TYPES, ids=str)
@pytest.mark.parametrize("name, m, k", product_cases(), ids=[c[0] for c in product_cases()])
def test_linear_is_within_one_rounding_of_a_single_precision_sum(name, m, k, dtype):
    x, w = values(m, k, dtype=dtype), values(40, k, dtype=dtype)
    y = F.linear(x.to("xpu"), w.to("xpu"))
    check_within_one_rounding(y, x.double() @ w.double().t(), x.double().abs() @ w.double().abs().t(), k, dtype)


# (name, operands from a dtype, the call, the exact result and the magnitude of its terms from
# float64 operands, depth of the sums)
def exact_product(a, b):
    return a @ b, a.abs() @ b.abs()


LAYOUT_CASES = [
    ("transposed a", lambda d: [transposed(8, 300, dtype=d), values(300, 50, dtype=d)], torch.mm,
     exact_product, 300),
    ("transposed b", lambda d: [values(130, 300, dtype=d), transposed(300, 70, dtype=d)], torch.mm,
     exact_product, 300),
    ("both transposed", lambda d: [transposed(130, 300, dtype=d), transposed(300, 70, dtype=d)], torch.mm,
     exact_product, 300),
    ("strided rows", lambda d: [strided(8, 300, dtype=d), strided(300, 70, dtype=d)], torch.mm,
     exact_product, 300),
    ("a column of a larger matrix", lambda d: [values(70, 300, dtype=d)[:, 5:6], values(1, 9, dtype=d)],
     torch.mm, exact_product, 1),
    ("K = 0", lambda d: [values(8, 0, dtype=d), values(0, 5, dtype=d)], torch.mm, exact_product, 0),
    ("M = 0", lambda d: [values(0, 64, dtype=d), values(64, 5, dtype=d)], torch.mm, exact_product, 64),
    ("N = 0", lambda d: [values(8, 64, dtype=d), values(64, 0, dtype=d)], torch.mm, exact_product, 64),
    ("bmm", lambda d: [values(3, 70, 200, dtype=d), values(3, 200, 90, dtype=d)], torch.bmm,
     exact_product, 200),
    ("bmm of a decode step's attention", lambda d: [values(32, 1, 128, dtype=d), values(32, 128, 40, dtype=d)],
     torch.bmm, exact_product, 128),
    ("matmul 3-D by 2-D", lambda d: [values(2, 9, 200, dtype=d), values(200, 30, dtype=d)], torch.matmul,
     exact_product, 200),
    ("mv", lambda d: [values(300, 700, dtype=d), values(700, dtype=d)], torch.mv, exact_product, 700),
    ("a few rows of a long depth", lambda d: [values(3, 40003, dtype=d), transposed(40003, 5, dtype=d)], torch.mm,
     exact_product, 40003),
    ("dot", lambda d: [values(5000, dtype=d), values(5000, dtype=d)], torch.dot,
     lambda a, b: (a @ b, a.abs() @ b.abs()), 5000),
    ("addmm with a bias row, alpha and beta",
     lambda d: [values(90, dtype=d), values(130, 300, dtype=d), values(300, 90, dtype=d)],
     lambda c, a, b: torch.addmm(c, a, b, beta=0.5, alpha=2.0),
     lambda c, a, b: (0.5 * c + 2.0 * (a @ b), 0.5 * c.abs() + 2.0 * (a.abs() @ b.abs())), 300),
    ("linear with bias, 3-D input",
     lambda d: [values(2, 5, 300, dtype=d), values(70, 300, dtype=d), values(70, dtype=d)], F.linear,
     lambda x, w, b: (x @ w.t() + b, x.abs() @ w.abs().t() + b.abs()), 300),
    ("baddbmm", lambda d: [values(3, 1, 20, dtype=d), values(3, 50, 128, dtype=d), values(3, 128, 20, dtype=d)],
     lambda c, a, b: torch.baddbmm(c, a, b, beta=0.25, alpha=0.5),
     lambda c, a, b: (0.25 * c + 0.5 * (a @ b), 0.25 * c.abs() + 0.5 * (a.abs() @ b.abs())), 128),
    ("addmv", lambda d: [values(300, dtype=d), values(300, 700, dtype=d), values(700, dtype=d)], torch.addmv,
     lambda c, a, b: (c + a @ b, c.abs() + a.abs() @ b.abs()), 700),
    # beta = 0: the input is not read, so its NaN does not reach the result.
    ("addmm beta=0 ignores a NaN input",
     lambda d: [torch.full((130, 90), float("nan"), dtype=d), values(130, 300, dtype=d), values(300, 90, dtype=d)],
     lambda c, a, b: torch.addmm(c, a, b, beta=0),
     lambda c, a, b: exact_product(a, b), 300),
    ("mm out= resized", lambda d: [values(130, 300, dtype=d), values(300, 70, dtype=d)],
     lambda a, b: torch.mm(a, b, out=torch.empty(0, dtype=a.dtype, device=a.device)), exact_product, 300),
    ("mm out= a transposed view", lambda d: [values(130, 300, dtype=d), values(300, 70, dtype=d)],
     lambda a, b: torch.mm(a, b, out=torch.empty(70, 130, dtype=a.dtype, device=a.device).t()), exact_product, 300),
    ("addmm_ in place", lambda d: [values(130, 90, dtype=d), values(130, 300, dtype=d), values(300, 90, dtype=d)],
     lambda c, a, b: c.addmm_(a, b),
     lambda c, a, b: (c + a @ b, c.abs() + a.abs() @ b.abs()), 300),
]


@pytest.mark.parametrize("dtype", TYPES, ids=str)
@pytest.mark.parametrize("name, operands, call, exact, depth", LAYOUT_CASES, ids=[c[0] for c in LAYOUT_CASES])
def test_every_product_operator_and_layout_is_within_one_rounding(name, operands, call, exact, depth, dtype):
    cpu = operands(dtype)
    result = call(*[t.to("xpu") if t.is_contiguous() else as_xpu_view(t) for t in cpu])
    value, magnitude = exact(*[t.double() for t in cpu])
    check_within_one_rounding(result, value, magnitude, depth, dtype)


def as_xpu_view(t):
    """The same view of the same values on the device: its base copied, then viewed alike."""
    base = t._base if t._base is not None else t
    return base.to("xpu").as_strided(t.shape, t.stride(), t.storage_offset())


@pytest.mark.parametrize("dtype", TYPES, ids=str)
@pytest.mark.parametrize("weights", [lambda d: values(0, 5, dtype=d), lambda d: transposed(0, 5, dtype=d)],
                         ids=["b [K, N]", "weights [N, K]"])
def test_a_product_of_no_terms_is_zero_whatever_ran_before(weights, dtype):
    before = torch.mm(values(2, 64, dtype=dtype).to("xpu"), values(64, 5, dtype=dtype).to("xpu"))
    assert bool((before != 0).any())
    empty_weights = weights(dtype)
    result = torch.mm(values(2, 0, dtype=dtype).to("xpu"), as_xpu_view(empty_weights))
    assert torch.equal(result.cpu(), torch.zeros(2, 5, dtype=dtype))


def test_in_place_and_out_return_the_tensors_they_wrote():
    a, b = values(130, 300, dtype=torch.float16).to("xpu"), values(300, 90, dtype=torch.float16).to("xpu")
    out = torch.empty(130, 90, dtype=torch.float16, device="xpu")
    assert torch.mm(a, b, out=out) is out
    c = values(130, 90, dtype=torch.float16).to("xpu")
    assert c.addmm_(a, b) is c


def test_gradients_flow_through_the_devices_products():
    x = values(8, 300, dtype=torch.float32).requires_grad_()
    w = values(70, 300, dtype=torch.float32).requires_grad_()
    xx, wx = x.detach().to("xpu").requires_grad_(), w.detach().to("xpu").requires_grad_()
    F.linear(x, w).pow(2).sum().backward()
    F.linear(xx, wx).pow(2).sum().backward()
    torch.testing.assert_close(xx.grad.cpu(), x.grad, rtol=1e-4, atol=1e-3)
    torch.testing.assert_close(wx.grad.cpu(), w.grad, rtol=1e-4, atol=1e-3)


def product_kernels():
    return [e for e in hostxpu.launch_trace() if "matrix_product_tiles" in e.kernel_name]


@pytest.mark.parametrize("dtype", TYPES, ids=str)
def test_a_prompts_product_is_a_launch_and_a_decode_steps_attention_runs_on_the_calling_thread(dtype):
    x, w = values(8, 4096, dtype=dtype).to("xpu"), values(4096, 4096, dtype=dtype).to("xpu")
    q, keys = values(32, 1, 128, dtype=dtype).to("xpu"), values(32, 128, 40, dtype=dtype).to("xpu")
    hostxpu.clear_launch_trace()
    torch.bmm(q, keys)
    assert product_kernels() == []
    F.linear(x, w)
    (launch,) = product_kernels()
    # One work-group a tile of the result.
    assert launch.local_size == 1 and launch.global_size > 1
    torch.xpu.synchronize()


def test_a_product_goes_to_the_current_stream():
    x, w = values(8, 4096, dtype=torch.float16).to("xpu"), values(4096, 4096, dtype=torch.float16).to("xpu")
    stream = hostxpu.Stream()
    with hostxpu.stream(stream):
        y = F.linear(x, w)
    stream.synchronize()
    assert stream.query()
    check_within_one_rounding(y, x.cpu().double() @ w.cpu().double().t(),
                              x.cpu().double().abs() @ w.cpu().double().abs().t(), 4096, torch.float16)


BITS_SCRIPT = """
    import hashlib, torch, hostxpu
    import torch.nn.functional as F
    torch.manual_seed(0)
    digest = hashlib.sha256()
    for dtype in (torch.float16, torch.bfloat16, torch.float32, torch.float64):
        def v(*shape):
            return torch.randn(*shape).to(dtype).to("xpu")
        results = [
            F.linear(v(8, 4096), v(4096, 4096)),          # a few rows: the device's own loop
            F.linear(v(128, 4096), v(1000, 4096)),        # tiles through the BLAS library
            F.linear(v(8, 11008), v(300, 11008)),
            torch.bmm(v(32, 1, 128), v(32, 128, 40)),     # on the calling thread
            torch.bmm(v(16, 64, 128), v(16, 128, 200)),
            torch.mm(v(130, 300).t().contiguous().t(), v(300, 90)),
            torch.addmm(v(90), v(130, 300), v(300, 90), beta=0.5, alpha=2),
            torch.mv(v(3000, 700), v(700)),
            torch.dot(v(2 ** 20 + 5), v(2 ** 20 + 5))[None],  # deep: parts of the depth
            torch.mv(v(8, 2 ** 19), v(2 ** 19)),
            torch.mm(v(64, 2 ** 16 + 3), v(2 ** 16 + 3, 64)),
            torch.mm(v(2 ** 15, 40).t(), v(2 ** 15, 48)),  # a weight gradient's shape
        ]
        for r in results:
            digest.update(r.cpu().contiguous().view(torch.uint8).numpy().tobytes())
    print(hostxpu.executor_threads(), digest.hexdigest())
"""


def test_sizes_and_layouts_alone_fix_the_bits_with_any_number_of_kernel_threads(run_python):
    digests = {}
    for threads in ("1", "2", None):
        env = {} if threads is None else {"HOSTXPU_THREADS": threads}
        done = run_python(BITS_SCRIPT, timeout=300, **env)
        assert done.returncode == 0, done.stderr
        count, digest = done.stdout.split()
        digests[count] = digest
    assert len(digests) == 3 or hostxpu.executor_threads() <= 2
    assert len(set(digests.values())) == 1, digests


def errors_of(call, *cpu_operands):
    """The errors of `call` on CPU operands and on the same operands on the device."""
    errors = []
    for operands in (cpu_operands, [t.to("xpu") for t in cpu_operands]):
        with pytest.raises(RuntimeError) as raised:
            call(*operands)
        errors.append(str(raised.value).split("\n")[0])
    return errors


ERROR_CASES = [
    ("shapes that do not multiply", torch.mm, lambda: [torch.ones(2, 3), torch.ones(4, 5)]),
    ("mixed element types", torch.mm, lambda: [torch.ones(2, 3), torch.ones(3, 5).half()]),
    ("mixed types in bmm", torch.bmm, lambda: [torch.ones(2, 2, 3), torch.ones(2, 3, 5).double()]),
    ("a 3-D operand of mm", torch.mm, lambda: [torch.ones(2, 2, 3), torch.ones(3, 5)]),
    ("batches that differ", torch.bmm, lambda: [torch.ones(2, 2, 3), torch.ones(3, 3, 5)]),
    ("a bias that does not broadcast", torch.addmm, lambda: [torch.ones(7), torch.ones(2, 3), torch.ones(3, 5)]),
    ("mv of another length", torch.mv, lambda: [torch.ones(2, 3), torch.ones(4)]),
    ("dot of other lengths", torch.dot, lambda: [torch.ones(3), torch.ones(4)]),
    ("dot of mixed types", torch.dot, lambda: [torch.ones(3), torch.ones(3).double()]),
    ("out= of another type", lambda a, b, out: torch.mm(a, b, out=out),
     lambda: [torch.ones(2, 3), torch.ones(3, 5), torch.empty(2, 5, dtype=torch.float64)]),
]


@pytest.mark.parametrize("name, call, operands", ERROR_CASES, ids=[c[0] for c in ERROR_CASES])
def test_bad_input_gets_the_frameworks_errors(name, call, operands):
    on_cpu, on_xpu = errors_of(call, *operands())
    assert on_xpu == on_cpu


def test_mixed_devices_are_refused():
    with pytest.raises(RuntimeError, match="Expected all tensors to be on the same device"):
        torch.mm(torch.ones(2, 3, device="xpu"), torch.ones(3, 5))


def test_integer_products_compute_as_on_the_cpu():
    a, b = torch.randint(-9, 9, (7, 30)), torch.randint(-9, 9, (30, 5))
    assert torch.equal(torch.mm(a.to("xpu"), b.to("xpu")).cpu(), a @ b)
