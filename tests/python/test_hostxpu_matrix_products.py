"""The device's own matrix products (mm, addmm, bmm, baddbmm, addbmm, addmv, mv, dot, vdot, and so
linear and matmul): launches on the current stream, each result within one rounding to its type of a
single-precision sum of the exact product (double: of a double sum), the same bits with any
number of kernel threads, and the framework's own errors."""
import warnings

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


def check_case(operands, call, exact, depth, dtype):
    """`call` on the device's copies of `operands(dtype)` (views alike) against `exact` of them
    in float64."""
    cpu = operands(dtype)
    result = call(*[t.to("xpu") if t.is_contiguous() else as_xpu_view(t) for t in cpu])
    value, magnitude = exact(*[t.double() for t in cpu])
    check_within_one_rounding(result, value, magnitude, depth, dtype)


def in_every_type(cases, names="name, operands, call, exact, depth"):
    """A test over each element type and each case of a table whose rows are named first."""
    def parametrize(test):
        by_case = pytest.mark.parametrize(names, cases, ids=[c[0] for c in cases])(test)
        return pytest.mark.parametrize("dtype", TYPES, ids=str)(by_case)
    return parametrize


@in_every_type(LAYOUT_CASES)
def test_every_product_operator_and_layout_is_within_one_rounding(name, operands, call, exact, depth, dtype):
    check_case(operands, call, exact, depth, dtype)


def sum_of_batches(a, b):
    return (a @ b).sum(0), (a.abs() @ b.abs()).sum(0)


def scaled_sum(beta, alpha, product):
    """beta * c + alpha * (the product of a and b), and the magnitude of its terms."""
    def exact(c, a, b):
        value, magnitude = product(a, b)
        return beta * c + alpha * value, abs(beta) * c.abs() + abs(alpha) * magnitude
    return exact


def empty_like_result(rows, columns):
    return lambda a: torch.empty(rows, columns, dtype=a.dtype, device=a.device)


# addbmm and vdot, with their out= and in-place forms: the device's sums, like baddbmm's and dot's.
BATCH_SUM_AND_VDOT_CASES = [
    ("addbmm", lambda d: [values(30, 40, dtype=d), values(6, 30, 700, dtype=d), values(6, 700, 40, dtype=d)],
     torch.addbmm, scaled_sum(1, 1, sum_of_batches), 4200),
    ("addbmm with a bias row, alpha and beta",
     lambda d: [values(90, dtype=d), values(4, 130, 300, dtype=d), values(4, 300, 90, dtype=d)],
     lambda c, a, b: torch.addbmm(c, a, b, beta=0.5, alpha=2.0), scaled_sum(0.5, 2.0, sum_of_batches), 1200),
    # a's batches side by side are a view of a here; b's one under the other are not of b.
    ("addbmm of transposed batches",
     lambda d: [values(30, 40, dtype=d), values(6, 700, 30, dtype=d).transpose(1, 2),
                values(6, 40, 700, dtype=d).transpose(1, 2)],
     torch.addbmm, scaled_sum(1, 1, sum_of_batches), 4200),
    ("addbmm_ in place", lambda d: [values(130, 90, dtype=d), values(3, 130, 300, dtype=d), values(3, 300, 90, dtype=d)],
     lambda c, a, b: c.addbmm_(a, b), scaled_sum(1, 1, sum_of_batches), 900),
    ("addbmm out=", lambda d: [values(130, 90, dtype=d), values(3, 130, 300, dtype=d), values(3, 300, 90, dtype=d)],
     lambda c, a, b: torch.addbmm(c, a, b, beta=-1, out=empty_like_result(130, 90)(a)),
     scaled_sum(-1, 1, sum_of_batches), 900),
    # The framework's addbmm_ makes self the result's size.
    ("addbmm_ of a bias row", lambda d: [values(40, dtype=d), values(6, 30, 700, dtype=d), values(6, 700, 40, dtype=d)],
     lambda c, a, b: c.addbmm_(a, b, beta=0.5), scaled_sum(0.5, 1, sum_of_batches), 4200),
    ("addbmm of no batches", lambda d: [values(30, 40, dtype=d), values(0, 30, 70, dtype=d), values(0, 70, 40, dtype=d)],
     lambda c, a, b: torch.addbmm(c, a, b, beta=0.5), scaled_sum(0.5, 1, sum_of_batches), 0),
    ("vdot", lambda d: [values(5000, dtype=d), values(5000, dtype=d)], torch.vdot, exact_product, 5000),
    # A bfloat16 running sum stops at 256.
    ("vdot of many ones", lambda d: [torch.ones(1000, dtype=d), torch.ones(1000, dtype=d)], torch.vdot,
     exact_product, 1000),
    ("vdot of strided vectors", lambda d: [values(600, dtype=d)[::2], values(900, dtype=d)[::3]], torch.vdot,
     exact_product, 300),
    ("vdot out=", lambda d: [values(5000, dtype=d), values(5000, dtype=d)],
     lambda a, b: torch.vdot(a, b, out=torch.empty(0, dtype=a.dtype, device=a.device)), exact_product, 5000),
    ("Tensor.vdot", lambda d: [values(300, dtype=d), values(300, dtype=d)], lambda a, b: a.vdot(b),
     exact_product, 300),
]


@in_every_type(BATCH_SUM_AND_VDOT_CASES)
def test_addbmm_and_vdot_are_the_devices_products_within_one_rounding(name, operands, call, exact, depth, dtype):
    check_case(operands, call, exact, depth, dtype)


# A factor that is not dense, in memory of its own, beside an output that the call writes
# (mv is always addmv_ into a new vector): apart from the output, so the device computes it.
NON_DENSE_FACTOR_CASES = [
    ("mv of a strided vector", lambda d: [values(300, 4000, dtype=d), values(8000, dtype=d)[::2]], torch.mv,
     exact_product, 4000),
    ("mv of a block of columns", lambda d: [values(300, 1400, dtype=d)[:, :700], values(700, dtype=d)], torch.mv,
     exact_product, 700),
    ("mm out= of a strided column", lambda d: [values(300, 4000, dtype=d), values(8000, 1, dtype=d)[::2]],
     lambda a, b: torch.mm(a, b, out=empty_like_result(300, 1)(a)), exact_product, 4000),
    ("addmv out= of a strided matrix",
     lambda d: [values(300, dtype=d), values(300, 1400, dtype=d)[:, ::2], values(700, dtype=d)],
     lambda c, a, b: torch.addmv(c, a, b, out=torch.empty(300, dtype=a.dtype, device=a.device)),
     scaled_sum(1, 1, exact_product), 700),
    ("baddbmm_ of an expanded batch",
     lambda d: [values(3, 50, 20, dtype=d), values(1, 50, 700, dtype=d).expand(3, 50, 700),
                values(3, 700, 20, dtype=d)],
     lambda c, a, b: c.baddbmm_(a, b), scaled_sum(1, 1, exact_product), 700),
    ("addmm_ of a transposed block",
     lambda d: [values(60, 50, dtype=d), values(900, 100, dtype=d)[::2, :60].t(), values(450, 50, dtype=d)],
     lambda c, a, b: c.addmm_(a, b), scaled_sum(1, 1, exact_product), 450),
]


@in_every_type(NON_DENSE_FACTOR_CASES)
def test_a_non_dense_factor_apart_from_the_output_is_within_one_rounding(name, operands, call, exact, depth,
                                                                          dtype):
    check_case(operands, call, exact, depth, dtype)


def input_of(view, beta=1, alpha=1, product=exact_product):
    """The exact result of a call whose input is `view` of its output (the call's first operand,
    as it was before the call)."""
    return lambda out, a, b: scaled_sum(beta, alpha, product)(view(out), a, b)


# An input that is a view of the output, not its very elements: read as it was before the call.
OUTPUT_VIEW_INPUT_CASES = [
    ("addmm over a column of its output",
     lambda d: [values(130, 90, dtype=d), values(130, 300, dtype=d), values(300, 90, dtype=d)],
     lambda o, a, b: torch.addmm(o[:, :1], a, b, out=o), input_of(lambda o: o[:, :1]), 300),
    ("addmm over an inner column, alpha and beta",
     lambda d: [values(130, 90, dtype=d), values(130, 300, dtype=d), values(300, 90, dtype=d)],
     lambda o, a, b: torch.addmm(o[:, 70:71], a, b, beta=0.5, alpha=2, out=o),
     input_of(lambda o: o[:, 70:71], beta=0.5, alpha=2), 300),
    ("addmm over a row of its output",
     lambda d: [values(130, 90, dtype=d), values(130, 300, dtype=d), values(300, 90, dtype=d)],
     lambda o, a, b: torch.addmm(o[129], a, b, out=o), input_of(lambda o: o[129]), 300),
    ("a small addmm over a column of its output",
     lambda d: [values(8, 9, dtype=d), values(8, 30, dtype=d), values(30, 9, dtype=d)],
     lambda o, a, b: torch.addmm(o[:, 4:5], a, b, out=o), input_of(lambda o: o[:, 4:5]), 30),
    ("baddbmm over a column of its output",
     lambda d: [values(3, 70, 90, dtype=d), values(3, 70, 200, dtype=d), values(3, 200, 90, dtype=d)],
     lambda o, a, b: torch.baddbmm(o[:, :, 2:3], a, b, out=o), input_of(lambda o: o[:, :, 2:3]), 200),
    ("addbmm over a column of its output",
     lambda d: [values(130, 90, dtype=d), values(2, 130, 300, dtype=d), values(2, 300, 90, dtype=d)],
     lambda o, a, b: torch.addbmm(o[:, :1], a, b, out=o),
     input_of(lambda o: o[:, :1], product=sum_of_batches), 600),
]


@in_every_type(OUTPUT_VIEW_INPUT_CASES)
def test_an_input_that_views_the_output_is_read_as_it_was_before_the_call(name, operands, call, exact, depth,
                                                                          dtype):
    check_case(operands, call, exact, depth, dtype)


def with_inf_and_nan(t):
    """t with an Inf, a -Inf and a NaN among its values."""
    t = t.clone()
    flat = t.view(-1)
    flat[0], flat[flat.numel() // 2], flat[-1] = float("inf"), float("-inf"), float("nan")
    return t


def beta_times_input(beta):
    return lambda c, a, b: (beta * c, abs(beta) * c.abs())


# alpha = 0: the factors are not read (BLAS), so their Inf and NaN give no NaN; beta x input, and
# with beta = 0 not even the input.
ALPHA_ZERO_CASES = [
    ("addmm", lambda d: [values(130, 90, dtype=d), with_inf_and_nan(values(130, 300, dtype=d)),
                         values(300, 90, dtype=d)],
     lambda c, a, b: torch.addmm(c, a, b, alpha=0, beta=0.5), beta_times_input(0.5)),
    ("a small addmm with a bias row", lambda d: [values(9, dtype=d), with_inf_and_nan(values(8, 30, dtype=d)),
                                                 with_inf_and_nan(values(30, 9, dtype=d))],
     lambda c, a, b: torch.addmm(c, a, b, alpha=0), lambda c, a, b: (c.expand(8, 9), c.abs().expand(8, 9))),
    ("addmm beta=0 gives zeros",
     lambda d: [torch.full((130, 90), float("nan"), dtype=d), with_inf_and_nan(values(130, 300, dtype=d)),
                values(300, 90, dtype=d)],
     lambda c, a, b: torch.addmm(c, a, b, alpha=0, beta=0), lambda c, a, b: (torch.zeros_like(c),) * 2),
    ("addmm_ in place", lambda d: [values(130, 90, dtype=d), with_inf_and_nan(values(130, 300, dtype=d)),
                                   values(300, 90, dtype=d)],
     lambda c, a, b: c.addmm_(a, b, alpha=0), beta_times_input(1)),
    ("addmm out=", lambda d: [values(130, 90, dtype=d), values(130, 300, dtype=d),
                              with_inf_and_nan(values(300, 90, dtype=d))],
     lambda c, a, b: torch.addmm(c, a, b, alpha=0, beta=2, out=empty_like_result(130, 90)(a)),
     beta_times_input(2)),
    ("addmv", lambda d: [values(300, dtype=d), with_inf_and_nan(values(300, 700, dtype=d)), values(700, dtype=d)],
     lambda c, a, b: torch.addmv(c, a, b, alpha=0, beta=-1), beta_times_input(-1)),
    ("addmv_ in place", lambda d: [values(300, dtype=d), values(300, 700, dtype=d),
                                   with_inf_and_nan(values(700, dtype=d))],
     lambda c, a, b: c.addmv_(a, b, alpha=0), beta_times_input(1)),
    ("baddbmm", lambda d: [values(3, 70, 90, dtype=d), with_inf_and_nan(values(3, 70, 200, dtype=d)),
                           values(3, 200, 90, dtype=d)],
     lambda c, a, b: torch.baddbmm(c, a, b, alpha=0, beta=0.25), beta_times_input(0.25)),
    ("baddbmm_ in place", lambda d: [values(3, 70, 90, dtype=d), with_inf_and_nan(values(3, 70, 200, dtype=d)),
                                     values(3, 200, 90, dtype=d)],
     lambda c, a, b: c.baddbmm_(a, b, alpha=0), beta_times_input(1)),
    ("addbmm", lambda d: [values(70, 90, dtype=d), with_inf_and_nan(values(3, 70, 200, dtype=d)),
                          values(3, 200, 90, dtype=d)],
     lambda c, a, b: torch.addbmm(c, a, b, alpha=0, beta=0.5), beta_times_input(0.5)),
]


@in_every_type(ALPHA_ZERO_CASES, "name, operands, call, exact")
def test_alpha_zero_gives_beta_times_the_input_whatever_the_factors_hold(name, operands, call, exact, dtype):
    check_case(operands, call, exact, 0, dtype)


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


def test_gradients_flow_through_addbmm_and_vdot():
    def gradients(device):
        c, a, b = [t.to(device).requires_grad_() for t in (values(30, 40, dtype=torch.float32),
                                                            values(3, 30, 50, dtype=torch.float32),
                                                            values(3, 50, 40, dtype=torch.float32))]
        y = torch.addbmm(c, a, b, beta=0.5, alpha=2)
        (y.pow(2).sum() + torch.vdot(y.flatten(), c.flatten())).backward()
        return [t.grad.cpu() for t in (c, a, b)]
    torch.manual_seed(0)
    expected = gradients("cpu")
    torch.manual_seed(0)
    for got, want in zip(gradients("xpu"), expected):
        torch.testing.assert_close(got, want, rtol=1e-4, atol=1e-3)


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


LAUNCHED_CASES = [
    ("mv of a strided vector", lambda x: torch.mv(x(3000, 4000), x(8000)[::2])),
    ("mm out= of a block of columns", lambda x: torch.mm(x(300, 4000), x(4000, 200)[:, :100],
                                                         out=torch.empty(300, 100, device="xpu"))),
    ("baddbmm_ of an expanded batch", lambda x: x(3, 130, 90).baddbmm_(x(1, 130, 700).expand(3, 130, 700),
                                                                       x(3, 700, 90))),
    ("addmm over a column of its output",
     lambda x: (lambda o: torch.addmm(o[:, :1], x(130, 300), x(300, 90), out=o))(x(130, 90))),
    ("addbmm", lambda x: torch.addbmm(x(130, 90), x(4, 130, 700), x(4, 700, 90))),
    ("addbmm_ in place", lambda x: x(130, 90).addbmm_(x(4, 130, 700), x(4, 700, 90))),
]


@pytest.mark.parametrize("name, call", LAUNCHED_CASES, ids=[c[0] for c in LAUNCHED_CASES])
def test_products_beside_views_and_of_summed_batches_are_launches_of_the_device(name, call):
    def x(*shape):
        return torch.randn(*shape, device="xpu")
    torch.xpu.synchronize()
    hostxpu.clear_launch_trace()
    call(x)
    assert len(product_kernels()) == 1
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
        with pytest.raises((RuntimeError, IndexError)) as raised:
            call(*operands)
        errors.append((raised.type, str(raised.value).split("\n")[0]))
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
    # The framework refuses an input that it sees overlap the output in part.
    ("an input that is the output's transpose", lambda o, a, b: torch.addmm(o.t(), a, b, out=o),
     lambda: [torch.randn(100, 100), torch.randn(100, 300), torch.randn(300, 100)]),
    ("an input that is the output shifted", lambda v, a, b: torch.addmv(v[1:101], a, b, out=v[:100]),
     lambda: [torch.randn(200), torch.randn(100, 300), torch.randn(300)]),
    ("addbmm of a 2-D batch", torch.addbmm, lambda: [torch.ones(2, 5), torch.ones(2, 3), torch.ones(3, 5)]),
    ("addbmm of batches that differ", torch.addbmm,
     lambda: [torch.ones(2, 5), torch.ones(2, 2, 3), torch.ones(3, 3, 5)]),
    ("addbmm of an input that does not broadcast", torch.addbmm,
     lambda: [torch.ones(3), torch.ones(2, 2, 3), torch.ones(2, 3, 5)]),
    ("addbmm_ of an input that does not broadcast", lambda c, a, b: c.addbmm_(a, b),
     lambda: [torch.ones(3, 4), torch.ones(2, 2, 3), torch.ones(2, 3, 5)]),
    ("vdot of other lengths", torch.vdot, lambda: [torch.ones(3), torch.ones(4)]),
    ("vdot of mixed types", torch.vdot, lambda: [torch.ones(3), torch.ones(3).double()]),
    ("vdot of a matrix", torch.vdot, lambda: [torch.ones(3, 1), torch.ones(3)]),
]


@pytest.mark.parametrize("name, call, operands", ERROR_CASES, ids=[c[0] for c in ERROR_CASES])
def test_bad_input_gets_the_frameworks_errors(name, call, operands):
    on_cpu, on_xpu = errors_of(call, *operands())
    assert on_xpu == on_cpu


RESIZED_OUT_CASES = [
    ("mm", lambda a, b, c, out: torch.mm(a, b, out=out)),
    ("addmm", lambda a, b, c, out: torch.addmm(c, a, b, out=out)),
    ("addbmm", lambda a, b, c, out: torch.addbmm(c, a[None], b[None], out=out)),
]


@pytest.mark.parametrize("name, call", RESIZED_OUT_CASES, ids=[c[0] for c in RESIZED_OUT_CASES])
def test_an_out_of_other_sizes_is_resized_with_the_frameworks_warning_or_without(name, call):
    results = []
    for device in ("cpu", "xpu"):
        operands = [torch.ones(2, 3, device=device), torch.ones(3, 5, device=device),
                    torch.ones(5, device=device), torch.zeros(3, 3, device=device)]
        with warnings.catch_warnings(record=True) as caught:
            warnings.simplefilter("always")
            result = call(*operands)
        assert result is operands[-1]
        results.append((result.cpu(), [str(w.message).split(".")[0] for w in caught]))
    assert torch.equal(results[0][0], results[1][0]) and results[0][1] == results[1][1]


def test_mixed_devices_are_refused():
    with pytest.raises(RuntimeError, match="Expected all tensors to be on the same device"):
        torch.mm(torch.ones(2, 3, device="xpu"), torch.ones(3, 5))


def test_integer_products_compute_as_on_the_cpu():
    a, b = torch.randint(-9, 9, (7, 30)), torch.randint(-9, 9, (30, 5))
    assert torch.equal(torch.mm(a.to("xpu"), b.to("xpu")).cpu(), a @ b)


OTHER_TYPE_CASES = [
    ("integer addbmm", torch.addbmm,
     lambda: [torch.randint(-9, 9, (7, 5)), torch.randint(-9, 9, (3, 7, 30)), torch.randint(-9, 9, (3, 30, 5))]),
    ("integer vdot", torch.vdot, lambda: [torch.randint(-9, 9, (30,)), torch.randint(-9, 9, (30,))]),
    ("complex addbmm", torch.addbmm,
     lambda: [torch.randn(7, 5, dtype=torch.complex128), torch.randn(3, 7, 30, dtype=torch.complex128),
              torch.randn(3, 30, 5, dtype=torch.complex128)]),
    ("a complex alpha", lambda c, a, b: torch.addmm(c, a, b, alpha=1j),
     lambda: [torch.randn(7, 5, dtype=torch.complex64), torch.randn(7, 30, dtype=torch.complex64),
              torch.randn(30, 5, dtype=torch.complex64)]),
]


@pytest.mark.parametrize("name, call, operands", OTHER_TYPE_CASES, ids=[c[0] for c in OTHER_TYPE_CASES])
def test_products_of_other_types_compute_as_on_the_cpu(name, call, operands):
    cpu = operands()
    torch.testing.assert_close(call(*[t.to("xpu") for t in cpu]).cpu(), call(*cpu), rtol=1e-5, atol=1e-5)
