"""XPU tensors through PyTorch: creation, copies, views, in-place ops, out=,
the framework's own operators on XPU memory, and a second device."""
import pytest
import torch

import hostxpu


def same_bits(a, b):
    return a.dtype == b.dtype and a.shape == b.shape and torch.equal(
        a.reshape(-1).view(torch.uint8), b.reshape(-1).view(torch.uint8))


SPECIAL = torch.tensor([0.0, -0.0, 1.0, -2.5, 65504.0, 1e-42, 6e-8, float("inf"),
                        -float("inf"), float("nan"), 3.14159265358979])


@pytest.mark.parametrize("dtype", [torch.float16, torch.bfloat16, torch.float32, torch.float64])
def test_round_trip_keeps_every_bit(dtype):
    cpu = SPECIAL.to(dtype)
    xpu = cpu.to("xpu")
    assert xpu.device == torch.device("xpu:0") and xpu.dtype == dtype
    assert same_bits(xpu.cpu(), cpu)
    # A strided source, and a conversion on the way back.
    grid = torch.arange(24, dtype=dtype).reshape(4, 6).t()
    assert same_bits(grid.to("xpu").cpu(), grid.contiguous())
    assert torch.equal(grid.to("xpu").to(torch.float64).cpu(), grid.to(torch.float64))


VIEWS = {
    "t": lambda x: x.t(),
    "slice with offset": lambda x: x[1:, 2:],
    "view": lambda x: x.view(2, 4, 6),
    "select column": lambda x: x[:, 3],
    "expand": lambda x: x[:1].expand(5, 12),
    "unsqueeze and permute": lambda x: x.unsqueeze(0).permute(2, 0, 1),
    "split": lambda x: torch.split(x, 2, dim=1)[3],
    "diagonal": lambda x: x.diagonal(offset=1),
    "unfold": lambda x: x[2].unfold(0, 4, 3),
}


@pytest.mark.parametrize("make", VIEWS.values(), ids=VIEWS.keys())
def test_views_alias_the_xpu_memory(make):
    base_cpu = torch.arange(48, dtype=torch.float32).reshape(4, 12)
    base = base_cpu.to("xpu")
    view, expected = make(base), make(base_cpu)
    assert view.device == base.device
    assert view.storage()._cdata == base.storage()._cdata  # the same storage object
    assert (view.shape, view.stride(), view.storage_offset()) == \
        (expected.shape, expected.stride(), expected.storage_offset())
    assert torch.equal(view.cpu(), expected)
    dense = view.contiguous()
    assert dense.is_contiguous() and dense.device == base.device
    assert torch.equal(dense.cpu(), expected.contiguous())


FACTORIES = {
    "zeros": lambda **d: torch.zeros(3, 5, **d),
    "ones int": lambda **d: torch.ones(7, dtype=torch.int32, **d),
    "full half": lambda **d: torch.full((4,), 2.5, dtype=torch.float16, **d),
    "arange": lambda **d: torch.arange(2, 17, 3, **d),
    "eye": lambda **d: torch.eye(4, **d),
    "linspace": lambda **d: torch.linspace(-1, 1, 9, **d),
    "randn": lambda **d: torch.randn(6, 4, **d),
    "rand double": lambda **d: torch.rand(10, dtype=torch.float64, **d),
    "zeros_like strided": lambda **d: torch.zeros_like(torch.empty_strided((2, 3), (1, 2), **d)),
}


@pytest.mark.parametrize("make", FACTORIES.values(), ids=FACTORIES.keys())
def test_factories_match_the_cpu(make):
    torch.manual_seed(7)
    expected = make()
    torch.manual_seed(7)
    made = make(device="xpu")
    assert made.device == torch.device("xpu:0")
    assert made.stride() == expected.stride()
    assert same_bits(made.cpu(), expected)


def test_empty_strided_keeps_the_layout():
    x = torch.empty_strided((2, 3), (1, 2), device="xpu")
    assert x.stride() == (1, 2) and x.device.type == "xpu"


@pytest.mark.parametrize("tensor", [torch.tensor([[1.5, -2.0], [0.25, 8.0]]),
                                    torch.arange(2000.0).reshape(40, 50) / 7,
                                    torch.tensor([1.0, 0.5], dtype=torch.float16)],
                         ids=["small", "summarised", "half"])
def test_repr_shows_the_values_and_the_device(tensor):
    expected = repr(tensor)
    if ", dtype=" in expected:
        expected = expected.replace(", dtype=", ", device='xpu:0', dtype=")
    else:
        expected = expected[:-1] + ", device='xpu:0')"
    assert repr(tensor.to("xpu")) == expected


IN_PLACE = {
    "add_ scalar": lambda x, y: x.add_(1.5),
    "mul_ tensor": lambda x, y: x.mul_(y),
    "add_ itself": lambda x, y: x.add_(x),
    "clamp_": lambda x, y: x.clamp_(-3, 3),
    "zero_": lambda x, y: x.zero_(),
    "normal_": lambda x, y: x.normal_(),
    "fill_ through a view": lambda x, y: x[1:3, ::2].fill_(9.0),
    "setitem with index": lambda x, y: x.__setitem__(torch.tensor([0, 3], device=x.device), 4.0),
    "copy_ from a broadcast": lambda x, y: x.copy_(y[0]),
    "transposed add_": lambda x, y: x.t().add_(y.t()),
}


@pytest.mark.parametrize("op", IN_PLACE.values(), ids=IN_PLACE.keys())
def test_in_place_ops_change_the_xpu_tensor(op):
    torch.manual_seed(3)
    x_cpu, y_cpu = torch.randn(4, 6), torch.randn(4, 6)
    x, y = x_cpu.to("xpu"), y_cpu.to("xpu")
    address = x.data_ptr()
    torch.manual_seed(5)
    returned = op(x, y)
    torch.manual_seed(5)
    op(x_cpu, y_cpu)
    if isinstance(returned, torch.Tensor):
        assert returned.device == x.device
    assert x.data_ptr() == address
    assert same_bits(x.cpu(), x_cpu)


@torch.jit.script
def add_in_place_and_into(x, out):
    return x.add_(1), torch.add(x, x, out=out)


def test_boxed_callers_get_the_given_tensors_back():
    # TorchScript under inference mode takes the fallback's results as they
    # are, with no autograd layer that would return the arguments instead.
    with torch.inference_mode():
        x = torch.ones(3, device="xpu")
        out = torch.empty(0, device="xpu")
        returned_x, returned_out = add_in_place_and_into(x, out)
        assert returned_x is x and returned_out is out
        assert torch.equal(out.cpu(), torch.full((3,), 4.0))


OUT = {
    # (op writing into out, out as given)
    "right shape": (lambda a, b, out: torch.add(a, b, out=out), lambda: torch.empty(4, 5)),
    "grown from empty": (lambda a, b, out: torch.add(a, b, out=out), lambda: torch.empty(0)),
    "mm into empty": (lambda a, b, out: torch.mm(a, b.t(), out=out), lambda: torch.empty(0)),
    "strided out": (lambda a, b, out: torch.mul(a, b, out=out), lambda: torch.empty(5, 4).t()),
    "multiple outs": (lambda a, b, out: torch.max(a, 1, out=(out, torch.empty(0, dtype=torch.long,
                                                                               device=out.device))),
                      lambda: torch.empty(0)),
}


@pytest.mark.parametrize("op, make_out", OUT.values(), ids=OUT.keys())
def test_out_arguments_receive_the_result(op, make_out):
    torch.manual_seed(11)
    a_cpu, b_cpu = torch.randn(4, 5), torch.randn(4, 5)
    out_cpu, out = make_out(), make_out().to("xpu")
    op(a_cpu, b_cpu, out_cpu)
    returned = op(a_cpu.to("xpu"), b_cpu.to("xpu"), out)
    first = returned[0] if isinstance(returned, tuple) else returned
    assert first is out and out.device == torch.device("xpu:0")
    assert (out.shape, out.stride()) == (out_cpu.shape, out_cpu.stride())
    assert same_bits(out.cpu(), out_cpu)


def test_resize_keeps_the_contents_on_the_xpu():
    x = torch.arange(6.0).to("xpu")
    x.resize_(2, 3)
    assert x.shape == (2, 3) and torch.equal(x.cpu(), torch.arange(6.0).reshape(2, 3))
    x.resize_(1000)
    assert x.device.type == "xpu" and torch.equal(x[:6].cpu(), torch.arange(6.0))


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
@pytest.mark.parametrize("m, k, n", [(2, 16, 24), (7, 4096, 16), (0, 8, 3)])
def test_multi_row_linear_is_the_cpus_up_to_the_order_of_its_sums(dtype, m, k, n):
    # The device sums in an order of its own (see test_hostxpu_matrix_products.py).
    torch.manual_seed(m + k + n)
    x, w, b = torch.randn(m, k, dtype=dtype), torch.randn(n, k, dtype=dtype), torch.randn(n, dtype=dtype)
    tolerance = dict(rtol=0, atol=k * torch.finfo(dtype).eps * 4 * k ** 0.5)
    out = torch.nn.functional.linear(x.to("xpu"), w.to("xpu"))
    assert out.device == torch.device("xpu:0")
    torch.testing.assert_close(out.cpu(), torch.nn.functional.linear(x, w), **tolerance)
    with_bias = torch.nn.functional.linear(x.to("xpu"), w.to("xpu"), b.to("xpu"))
    torch.testing.assert_close(with_bias.cpu(), torch.nn.functional.linear(x, w, b), **tolerance)


FRESH = {
    # Each goes through an argument kind of its own: tensor, Tensor[], Tensor?[], tuple results.
    "arithmetic": lambda x: [x * 2 - x.exp()],
    "cat": lambda x: [torch.cat([x, x[:1], x.t().t()])],
    "index with tensor": lambda x: [x[torch.tensor([2, 0, 2], device=x.device)]],
    "index with mask": lambda x: [x[x > 0]],
    "sort": lambda x: list(x.sort(dim=1)),
    "unique": lambda x: list(torch.unique((x * 2).round(), return_counts=True)),
    "stack of views": lambda x: [torch.stack(x.unbind(0), dim=1)],
    "where with cpu scalar": lambda x: [torch.where(x > 0, x, torch.tensor(0.0))],
    "reduction": lambda x: [x.sum(), x.mean(dim=0)],
    "type conversion": lambda x: [x.to(torch.float16), x.int()],
}


@pytest.mark.parametrize("op", FRESH.values(), ids=FRESH.keys())
def test_fresh_results_live_on_the_xpu(op):
    torch.manual_seed(2)
    x_cpu = torch.randn(3, 4)
    results, expected = op(x_cpu.to("xpu")), op(x_cpu)
    for result, want in zip(results, expected, strict=True):
        assert result.device == torch.device("xpu:0")
        assert same_bits(result.cpu(), want)


def test_item_reads_the_value():
    assert torch.arange(5.0, device="xpu")[3].item() == 3.0


def test_set_to_a_storage_shares_its_memory():
    source = torch.arange(12.0).to("xpu")
    target = torch.empty(0, device="xpu")
    target.set_(source.storage(), 2, (2, 3), (4, 1))
    assert target.storage()._cdata == source.storage()._cdata
    assert target.data_ptr() == source.data_ptr() + 8
    assert torch.equal(target.cpu(), torch.tensor([[2.0, 3.0, 4.0], [6.0, 7.0, 8.0]]))
    target.fill_(-1.0)
    assert source[2].item() == -1.0


def test_autograd_gives_xpu_gradients():
    torch.manual_seed(4)
    x_cpu = torch.randn(3, 5, requires_grad=True)
    x = x_cpu.detach().to("xpu").requires_grad_()
    for tensor in (x, x_cpu):
        (tensor.t() @ tensor).tanh().sum().backward()
    assert x.grad.device == torch.device("xpu:0")
    assert torch.allclose(x.grad.cpu(), x_cpu.grad)


def test_device_index_past_the_last_device_is_refused():
    with pytest.raises(RuntimeError, match="Invalid XPU device index 1"):
        torch.empty(2, device="xpu:1")
    with pytest.raises(RuntimeError, match="Invalid XPU device index 1"):
        hostxpu.set_device(1)


def test_a_second_device(run_python):
    result = run_python("""
        import pytest, torch, hostxpu
        assert hostxpu.device_count() == 2 and torch.xpu.device_count() == 2
        x = torch.arange(6.0).to("xpu:1")
        assert x.device == torch.device("xpu:1")
        y = (x * 2).t().contiguous()
        assert y.device == torch.device("xpu:1")
        assert torch.equal(y.cpu(), torch.arange(6.0) * 2)
        moved = x.to("xpu:0")
        assert moved.device == torch.device("xpu:0") and torch.equal(moved.cpu(), x.cpu())
        for mixed in (lambda: torch.mm(x.view(2, 3), moved.view(3, 2)),
                      lambda: torch.cat([x, moved]),
                      lambda: torch.add(x, x, out=moved)):
            with pytest.raises(RuntimeError, match="xpu:1 and xpu:0"):
                mixed()
        hostxpu.set_device(1)
        assert torch.xpu.current_device() == 1
        assert torch.zeros(2, device="xpu").device == torch.device("xpu:1")
    """, HOSTXPU_DEVICES="2")
    assert result.returncode == 0, result.stderr


# What a CPU kernel leaves on its results besides sizes and values.

def test_efficient_zero_tensors_stay_zero_tensors(run_python):
    # The gradient of sgn for real inputs is autograd's efficient zero tensor, which has no
    # memory behind it: read as an ordinary tensor, it faulted (hence a process of its own).
    result = run_python("""
        import torch, hostxpu
        x = torch.randn(5, device="xpu", requires_grad=True)
        grad, = torch.autograd.grad(torch.sgn(x), x, torch.ones(5, device="xpu"))
        assert grad.device == torch.device("xpu:0") and grad._is_zerotensor()
        assert torch.equal(grad.cpu(), torch.zeros(5))
        zeros = torch._efficientzerotensor((2, 3), device="xpu")
        assert torch.equal((zeros + 1).cpu(), torch.ones(2, 3))
        assert torch.equal((zeros * torch.ones(2, 3, device="xpu")).cpu(), torch.zeros(2, 3))
    """, timeout=120)
    assert result.returncode == 0, result.stderr


@pytest.mark.parametrize("adjoint", [False, True])
def test_a_conjugate_bit_the_kernel_sets_reaches_the_result(adjoint):
    # For left=False, linalg_lu_solve's out= kernel solves the conjugate transposed system and
    # flips its result's conjugate bit.
    torch.manual_seed(5)
    lu, pivots = torch.linalg.lu_factor(torch.randn(3, 3, dtype=torch.cfloat))
    b = torch.randn(4, 3, dtype=torch.cfloat)
    expected = torch.linalg.lu_solve(lu, pivots, b, left=False, adjoint=adjoint)
    result = torch.linalg.lu_solve(lu.to("xpu"), pivots.to("xpu"), b.to("xpu"), left=False,
                                   adjoint=adjoint)
    assert result.is_conj() == expected.is_conj()
    assert torch.equal(result.cpu(), expected)


@pytest.mark.parametrize("dtype", [torch.float32, torch.float64])
def test_eigenvalues_of_a_real_matrix_as_on_the_cpu(dtype):
    # linalg.eigvals computes on CPU intermediates and, for devices other than CUDA, wrote them
    # into the XPU result with complex's out=, which refused the mixture of devices.
    torch.manual_seed(6)
    a = torch.randn(2, 4, 4, dtype=dtype)
    expected = torch.linalg.eigvals(a)
    assert torch.equal(torch.linalg.eigvals(a.to("xpu")).cpu(), expected)
    out = torch.empty(0, dtype=expected.dtype, device="xpu")
    assert torch.linalg.eigvals(a.to("xpu"), out=out) is out
    assert out.device == torch.device("xpu:0") and torch.equal(out.cpu(), expected)
    # With grad it takes linalg_eig, as on the CPU.
    assert torch.linalg.eigvals(a.to("xpu").requires_grad_()).grad_fn is not None
