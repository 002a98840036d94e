"""Half precision on the XPU device: operators whose CPU kernel has no half version are
computed in single precision and each floating-point result is rounded to half once; the
others run in half as on the CPU. (Matrix products are the device's own: see
test_hostxpu_matrix_products.py.)"""
import pytest
import torch
import torch.nn.functional as F

import hostxpu


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and torch.equal(
        a.reshape(-1).view(torch.uint8), b.reshape(-1).view(torch.uint8))


def as_tuple(result):
    return tuple(result) if isinstance(result, (tuple, list)) else (result,)


def single(f):
    """f computed on the CPU in single precision, each floating-point result rounded to half."""
    def run(*args):
        results = as_tuple(f(*[a.float() if a.dtype == torch.float16 else a for a in args]))
        rounded = tuple(r.half() if r.dtype == torch.float32 else r for r in results)
        return rounded if len(rounded) > 1 else rounded[0]
    return run


def values(*shape, scale=1.0):
    return (torch.randn(*shape) * scale).half()


def replaced(base, region, f):
    """base with base[region] replaced by f(base[region])."""
    out = base.clone()
    out[region] = f(base[region])
    return out


LAST_COLUMNS = (slice(None), slice(2, None))


def probabilities(*shape):
    return lambda: [(torch.rand(*shape) * 0.9 + 0.05).half()]


def seeded(draw):
    """draw(p, generator) with a generator in the same state at every call."""
    return lambda p: draw(p, torch.Generator().manual_seed(5))


CASES = {
    # name: (operands on the CPU, call on the XPU operands, expected from the CPU operands)
    "softmax": (lambda: [values(6, 50, scale=4)], lambda x: torch.softmax(x, -1),
                single(lambda x: torch.softmax(x, -1))),
    "softmax over dim 0": (lambda: [values(6, 50, scale=4)], lambda x: torch.softmax(x, 0),
                           single(lambda x: torch.softmax(x, 0))),
    "log_softmax": (lambda: [values(6, 50, scale=4)], lambda x: F.log_softmax(x, 1),
                    single(lambda x: F.log_softmax(x, 1))),
    "layer_norm": (lambda: [values(6, 50, scale=3)], lambda x: F.layer_norm(x, (50,)),
                   single(lambda x: F.layer_norm(x, (50,)))),
    # The CPU's layer_norm kernel, weight and bias included, rounded once (not the form the
    # framework composes for other devices: the normalisation rounded, then an addcmul).
    "layer_norm with weight and bias": (
        lambda: [values(6, 50, scale=3), values(50), values(50)],
        lambda x, w, b: F.layer_norm(x, (50,), w, b),
        single(lambda x, w, b: F.layer_norm(x, (50,), w, b))),
    "silu": (lambda: [values(6, 50, scale=4)], F.silu, single(F.silu)),
    "gelu": (lambda: [values(6, 50, scale=4)], F.gelu, single(F.gelu)),
    "gelu tanh": (lambda: [values(6, 50, scale=4)], lambda x: F.gelu(x, approximate="tanh"),
                  single(lambda x: F.gelu(x, approximate="tanh"))),
    # A half dtype argument is computed as float too.
    "cumsum dtype=half": (lambda: [values(6, 50)], lambda x: torch.cumsum(x, 1, dtype=torch.float16),
                          single(lambda x: torch.cumsum(x, 1))),
    # Values and indices; a boolean mask (its kernel calls another that has no half version).
    "topk": (lambda: [values(6, 50)], lambda x: torch.topk(x, 5), single(lambda x: torch.topk(x, 5))),
    "isin": (lambda: [(torch.randn(6, 50) * 4).round().half(), torch.arange(-4, 5).half()],
             torch.isin, single(torch.isin)),
    # In place on a view: the columns outside it keep their values.
    "silu in place on a view": (
        lambda: [values(6, 50, scale=4)],
        lambda x: (F.silu(x[LAST_COLUMNS], inplace=True), x)[1],
        lambda x: replaced(x, LAST_COLUMNS, single(F.silu))),
    # out=: a strided view of a larger buffer.
    "tanh out= a view": (lambda: [values(6, 50, scale=2), values(6, 50)],
                         lambda x, buffer: (torch.tanh(x[LAST_COLUMNS], out=buffer[LAST_COLUMNS]),
                                            buffer)[1],
                         lambda x, buffer: replaced(buffer, LAST_COLUMNS,
                                                    lambda _: single(torch.tanh)(x[LAST_COLUMNS]))),
    # multinomial refuses half with a check of its own; in single precision it draws, from a
    # generator in the same state, the indices a float call draws: one sample (argmax), several
    # (topk), with replacement, 1-D, out= resized, the default generator.
    **{f"multinomial {name}": (probabilities(*shape), draw, single(draw))
       for name, shape, draw in [
           ("1 sample", (3, 50), seeded(lambda p, g: torch.multinomial(p, 1, generator=g))),
           ("5 samples", (3, 50), seeded(lambda p, g: torch.multinomial(p, 5, generator=g))),
           ("with replacement", (3, 50),
            seeded(lambda p, g: torch.multinomial(p, 7, replacement=True, generator=g))),
           ("1-D", (50,), seeded(lambda p, g: torch.multinomial(p, 5, generator=g))),
           ("out= resized", (3, 50), seeded(lambda p, g: torch.multinomial(
               p, 5, generator=g, out=torch.empty(0, dtype=torch.long, device=p.device)))),
           ("default generator", (3, 50),
            lambda p: (torch.manual_seed(3), torch.multinomial(p, 5))[1]),
       ]},
    # Operators the CPU has in half: its half results (mean and pow in half differ from
    # single precision rounded, see test_the_half_cases_tell_the_two_apart).
    "add": (lambda: [values(6, 50), values(6, 50)], torch.add, torch.add),
    "mul": (lambda: [values(6, 50), values(6, 50)], torch.mul, torch.mul),
    "mean": (lambda: [values(64, 300)], lambda x: x.mean(1), lambda x: x.mean(1)),
    "pow": (lambda: [values(64, 300)], lambda x: x.pow(2.5), lambda x: x.pow(2.5)),
}


@pytest.mark.parametrize("operands, call, expected", CASES.values(), ids=CASES.keys())
def test_half_results(operands, call, expected):
    torch.manual_seed(0)
    cpu = operands()
    xpu = [t.to("xpu") for t in cpu]
    want = as_tuple(expected(*cpu))
    got = as_tuple(call(*xpu))
    assert len(got) == len(want)
    for g, w in zip(got, want):
        assert g.device.type == "xpu"
        assert same_bits(g.cpu(), w)


def test_the_half_cases_tell_the_two_apart():
    """Single precision rounded once differs from the CPU's half kernels of mean and pow on
    these operands, so the table's cases of them show that those run in half."""
    torch.manual_seed(0)
    for name in ("mean", "pow"):
        operands, _, expected = CASES[name]
        (x,) = operands()
        assert not same_bits(expected(x), single(expected)(x)), name


def test_in_place_and_out_return_the_tensors_they_wrote():
    x = values(6, 50).to("xpu")
    view = x[:, 2:]
    assert F.silu(view, inplace=True) is view
    out = torch.empty(0, dtype=torch.float16, device="xpu")
    assert torch.mm(x, x.t(), out=out) is out and out.shape == (6, 6)


ERROR_CASES = {
    # name: (call, the CPU call whose error the XPU call raises: in half or in float)
    # No float kernel either.
    "bitwise_and": (lambda x: torch.bitwise_and(x, x), "half"),
    # A message that names half without refusing it: in float it would name float.
    "index_put_ of a long value": (
        lambda x: x.index_put_((torch.tensor([0]),), torch.tensor(1)), "half"),
    # multinomial checks its arguments before it refuses half, and the values after.
    "multinomial of no samples": (lambda x: torch.multinomial(x, 0), "half"),
    "multinomial of negative probabilities": (lambda x: torch.multinomial(x - 2, 1), "float"),
}


@pytest.mark.parametrize("call, raised_by", ERROR_CASES.values(), ids=ERROR_CASES.keys())
def test_errors_are_the_frameworks(call, raised_by):
    x = torch.ones(4, 4, dtype=torch.float16)
    with pytest.raises(RuntimeError) as on_cpu:
        call(x if raised_by == "half" else x.float())
    for _ in range(2):  # a failed call is not remembered as one to compute in float
        with pytest.raises(RuntimeError) as on_xpu:
            call(x.to("xpu"))
        assert str(on_xpu.value) == str(on_cpu.value)


def test_the_first_multinomial_in_half_draws_what_a_float_call_draws(run_python):
    """Its attempt in half, in a fresh process, draws nothing from the generator: each call
    leaves the generator in the float call's state."""
    result = run_python("""
        import torch, hostxpu
        p = (torch.rand(3, 50) * 0.9 + 0.05).half()
        draws = {"": lambda p, g: torch.multinomial(p, 5, generator=g),
                 ".out": lambda p, g: torch.multinomial(
                     p, 5, generator=g, out=torch.empty(0, dtype=torch.long, device=p.device))}
        for overload, draw in draws.items():
            on_xpu, on_cpu = torch.Generator().manual_seed(1), torch.Generator().manual_seed(1)
            for call in range(2):
                got, want = draw(p.to("xpu"), on_xpu), draw(p.float(), on_cpu)
                assert got.device.type == "xpu" and torch.equal(got.cpu(), want), (overload, call)
                assert torch.equal(on_xpu.get_state(), on_cpu.get_state()), (overload, call)
        print("same draws")
    """, timeout=180)
    assert result.returncode == 0 and "same draws" in result.stdout, result.stderr


def test_mixed_element_types_keep_the_frameworks_rules():
    """After mm in half has gone through single precision, mm of half and float operands still
    fails as on the CPU, and an addition of the two still promotes to float."""
    a = values(4, 8)
    b = torch.randn(8, 4)
    torch.mm(a.to("xpu"), a.t().to("xpu"))
    with pytest.raises(RuntimeError) as on_cpu:
        torch.mm(a, b)
    with pytest.raises(RuntimeError) as on_xpu:
        torch.mm(a.to("xpu"), b.to("xpu"))
    assert str(on_xpu.value) == str(on_cpu.value)
    assert same_bits(torch.add(a.to("xpu"), b.t().to("xpu")).cpu(), torch.add(a, b.t()))


OTHER_TYPES = [torch.bfloat16, torch.float32, torch.float64]
OTHER_CASES = {
    "softmax": (lambda t: [t(6, 50)], lambda x: torch.softmax(x, 1)),
    "silu": (lambda t: [t(6, 50)], F.silu),
}


@pytest.mark.parametrize("dtype", OTHER_TYPES)
@pytest.mark.parametrize("operands, call", OTHER_CASES.values(), ids=OTHER_CASES.keys())
def test_other_floating_types_run_as_on_the_cpu(operands, call, dtype):
    torch.manual_seed(0)
    cpu = operands(lambda *shape: torch.randn(*shape).to(dtype))
    want = call(*cpu)
    assert same_bits(call(*[t.to("xpu") for t in cpu]).cpu(), want)


def test_bfloat16_keeps_its_errors():
    x = torch.ones(4, dtype=torch.bfloat16)
    with pytest.raises(RuntimeError, match="\"prod_cpu\" not implemented for 'BFloat16'"):
        x.to("xpu").prod()


def every_half():
    return torch.arange(-(1 << 15), 1 << 15, dtype=torch.int32).to(torch.int16).view(torch.float16)


def floats_around_halves():
    """Every half as float, the midpoints between neighbouring halves (ties) and the floats
    one step either side of those, and random bit patterns: NaNs with payloads, subnormals
    of both formats, values beyond the half range."""
    halves = every_half().float().view(torch.int32)
    finite = halves[(halves & 0x7F800000) != 0x7F800000]
    between = finite.sort().values.view(torch.float32).double()
    ties = ((between[1:] + between[:-1]) / 2).float().view(torch.int32)
    generator = torch.Generator().manual_seed(12)
    random = torch.randint(-(1 << 31), 1 << 31, (1 << 20,), dtype=torch.int64, generator=generator)
    return torch.cat([halves, ties - 1, ties, ties + 1, random.to(torch.int32)]).view(torch.float32)


# The fallback's own conversions against the framework's: sizes on either side of the ones
# where threads take part and where a float copy bypasses the caches (16 MiB), offsets that
# leave the vector loads and stores unaligned, and a tail.
@pytest.mark.parametrize("values", [every_half, floats_around_halves], ids=["half to float", "float to half"])
@pytest.mark.parametrize("start, count", [(0, None), (3, None), (1, 9), (5, 1 << 17), (3, (1 << 22) + 5)])
def test_conversions_give_the_frameworks_values(values, start, count):
    from hostxpu import _testing
    source = values()
    source = source.repeat(-(-(start + (count or 0)) // source.numel()) or 1)[start:]
    source = source[:count] if count else source
    want = source.float() if source.dtype == torch.float16 else source.half()
    assert same_bits(_testing.convert(source), want)
