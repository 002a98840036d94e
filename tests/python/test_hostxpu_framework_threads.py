"""Which threads run an operator on XPU tensors: the calling thread alone unless the operator's
work pays for the framework's team (from 128 Ki elements, or 4 Mi for an operator that only moves
elements), by its kind and sizes alone, whenever it runs; scopes of operators
run from within an operator's kernel follow the same rule, and leave the user's own settings."""
import time

import pytest
import torch
import torch.nn.functional as F

import hostxpu
import korvane

_testing = hostxpu._testing
TEAM = torch.get_num_threads()
needs_team = pytest.mark.skipif(TEAM < 2, reason="the framework runs one thread here")
MI = 1 << 20


def threads_of(call):
    call()
    return _testing.framework_threads_of_last_operator()


def half(*shape):
    return torch.randn(*shape).half().to("xpu")


def launch():
    """A single-row kernel, finished: the operators that follow come right after a launch."""
    korvane.forward(half(1, 4096), half(256, 4096, 1))
    torch.xpu.synchronize()


# (case, call, operator the fallback sees, threads: 1 or the team)
DECODE_STEP = [
    ("a token's activations", lambda: half(1, 4096) * 2, "aten::mul", 1),
    ("silu of the MLP's row", lambda: F.silu(half(1, 11008)), "aten::silu", 1),
    ("the key cache grown by a token", lambda: torch.cat([half(1, 32, 63, 128), half(1, 32, 1, 128)], 2),
     "aten::cat", 1),
    ("a token's row of a 4 Mi embedding table",
     lambda: F.embedding(torch.tensor([3]).to("xpu"), half(1024, 4096)), "aten::index_select", 1),
    ("a token's logits to the host", lambda: half(1, 32000).cpu(), "aten::_copy_from", 1),
    ("the key cache of 1,023 tokens grown by one",
     lambda: torch.cat([half(1, 32, 1023, 128), half(1, 32, 1, 128)], 2), "aten::cat", 1),
    ("silu of a prompt's 8 rows of the MLP", lambda: F.silu(half(8, 11008)), "aten::silu", 1),
    ("softmax over 4,095 positions of 32 heads", lambda: torch.softmax(half(32, 4095), -1),
     "aten::_softmax", 1),
    ("an element-wise operator on 128 Ki elements", lambda: half(128, 1024) * 2, "aten::mul", TEAM),
    ("a reduction of 1 Mi elements", lambda: half(MI).sum(), "aten::sum", TEAM),
    ("the key cache of 1,024 tokens grown by one",
     lambda: torch.cat([half(1, 32, 1024, 128), half(1, 32, 1, 128)], 2), "aten::cat", TEAM),
    ("an 11008 x 4096 layer's weights to the device", lambda: torch.randn(11008, 4096).half().to("xpu"),
     "aten::_copy_from", TEAM),
]


@needs_team
@pytest.mark.parametrize("after_launch", [True, False], ids=["right after a launch", "after a pause"])
@pytest.mark.parametrize("case, call, operator, threads", DECODE_STEP, ids=[c[0] for c in DECODE_STEP])
def test_only_work_that_pays_for_the_team_gets_it_whenever_it_runs(case, call, operator, threads, after_launch):
    launch()
    if not after_launch:
        time.sleep(0.05)
    assert threads_of(call) == (operator, threads)
    # The thread's own count is back for what follows, its CPU operators included.
    assert torch.get_num_threads() == TEAM


def xpu_values(*shape):
    return torch.randn(*shape).to("xpu")


# A convolution's work is its multiply-adds: few operand elements may be many of them.
CONVOLUTION = [
    ("a small convolution", lambda: F.conv2d(xpu_values(1, 3, 8, 8), xpu_values(4, 3, 3, 3)),
     "aten::convolution", 1),
    ("a first layer's convolution of 96 Ki input elements",
     lambda: F.conv2d(xpu_values(32, 3, 32, 32), xpu_values(16, 3, 3, 3), padding=1), "aten::convolution", TEAM),
    ("its gradients",
     lambda: torch.ops.aten.convolution_backward(
         xpu_values(32, 16, 32, 32), xpu_values(32, 3, 32, 32), xpu_values(16, 3, 3, 3), [16], [1, 1], [1, 1],
         [1, 1], False, [0, 0], 1, [True, True, True]), "aten::convolution_backward", TEAM),
]


@needs_team
@pytest.mark.parametrize("case, call, operator, threads", CONVOLUTION, ids=[c[0] for c in CONVOLUTION])
def test_a_convolution_gets_the_team_by_its_multiply_adds(case, call, operator, threads):
    assert threads_of(call) == (operator, threads)


def same_bits(a, b):
    return torch.equal(a.view(torch.int32), b.view(torch.int32))


def test_a_reduction_gives_the_same_bits_right_after_a_launch_and_after_a_pause():
    values = torch.randn(MI, generator=torch.Generator().manual_seed(3)).to("xpu")
    results = []
    for pause in (0.0, 0.05, 0.0, 0.05):
        launch()
        time.sleep(pause)
        results.append((values.sum().cpu(), values.mean().cpu()))
    for total, mean in results[1:]:
        assert same_bits(total, results[0][0]) and same_bits(mean, results[0][1])


@needs_team
def test_a_failing_operator_gives_the_thread_its_count_back():
    table, beyond = half(8, 4), torch.tensor([99]).to("xpu")
    with pytest.raises(IndexError, match="out of range"):
        torch.index_select(table, 0, beyond)
    assert _testing.framework_threads_of_last_operator() == ("aten::index_select", 1)
    assert torch.get_num_threads() == TEAM
    assert torch.cat([torch.ones(2, 3), torch.ones(3, 3)]).shape == (5, 3)


@pytest.fixture(scope="module")
def nesting_library():
    """An operator whose CPU kernel, run on a small XPU tensor by the fallback, runs a call on
    the device and records what the policy gave the operator inside it. Defined once: this
    framework version does not take an operator's definition back from a deleted library."""
    library = torch.library.Library("hostxpu_nesting", "DEF")
    library.define("outer(Tensor x) -> Tensor")
    seen = {}

    def kernel(x):
        seen["inner"] = threads_of(seen["call"])
        return x.clone()

    library.impl("outer", kernel, "CPU")
    yield library, seen


@pytest.fixture
def nesting_operator(nesting_library):
    _, seen = nesting_library

    def run(inner):
        seen["call"] = inner
        torch.ops.hostxpu_nesting.outer(half(16))
        return seen["inner"]

    yield run
    torch.set_num_threads(TEAM)


@needs_team
def test_an_operator_inside_another_gets_what_the_policy_gives_it(nesting_operator):
    launch()
    assert nesting_operator(lambda: half(MI) + 1) == ("aten::add", TEAM)
    assert nesting_operator(lambda: half(1, 4096) * 2) == ("aten::mul", 1)
    assert torch.get_num_threads() == TEAM


@needs_team
def test_a_thread_count_set_inside_an_operator_is_kept(nesting_operator):
    launch()
    nesting_operator(lambda: torch.set_num_threads(3))
    assert torch.get_num_threads() == 3


def test_the_last_operators_name_outlives_its_library(run_python):
    """In a process of its own: a name read after it was freed may end the process."""
    done = run_python("""
        import torch, hostxpu
        library = torch.library.Library("hostxpu_short_lived", "DEF")
        library.define("named_for_the_record(Tensor x) -> Tensor")
        library.impl("named_for_the_record", lambda x: x.clone(), "CPU")
        torch.ops.hostxpu_short_lived.named_for_the_record(torch.ones(4, device="xpu"))
        del library
        filler = [str(i) * 40 for i in range(1000)]  # may take the freed name's memory
        print(hostxpu._testing.framework_threads_of_last_operator()[0])
    """, timeout=120)
    assert done.returncode == 0, done.stderr
    assert done.stdout.split() == ["hostxpu_short_lived::named_for_the_record"]
