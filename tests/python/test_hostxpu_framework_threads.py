"""Which threads run an operator on XPU tensors: in a run of launches (a decoding step), the
calling thread alone unless the operator's work pays for the framework's team; outside
one, the team as the framework gives it. The window of a run is set by the test, so that
no case depends on the clock."""
import pytest
import torch
import torch.nn.functional as F

import hostxpu
import korvane

_testing = hostxpu._testing
TEAM = torch.get_num_threads()
needs_team = pytest.mark.skipif(TEAM < 2, reason="the framework runs one thread here")
MI = 1 << 20


@pytest.fixture
def after_a_launch():
    """Every operator from here on is in a run of launches: one launch has started and the
    run lasts an hour."""
    _testing.set_run_of_launches_window(3600.0)
    target = torch.empty(1024, device="xpu")
    _testing.fill_(target, 1.0)
    torch.xpu.synchronize()
    yield
    _testing.set_run_of_launches_window(0.010)


@pytest.fixture
def no_launch_run():
    _testing.set_run_of_launches_window(0.0)
    yield
    _testing.set_run_of_launches_window(0.010)


def threads_of(call):
    call()
    return _testing.framework_threads_of_last_operator()


def half(*shape):
    return torch.randn(*shape).half().to("xpu")


# (case, call, operator the fallback sees, threads: 1 or the team)
DECODE_STEP = [
    ("a token's activations", lambda: half(1, 4096) * 2, "aten::mul", 1),
    ("silu of the MLP's row", lambda: F.silu(half(1, 11008)), "aten::silu", 1),
    ("the key cache grown by a token", lambda: torch.cat([half(1, 32, 63, 128), half(1, 32, 1, 128)], 2),
     "aten::cat", 1),
    ("a token's row of a 4 Mi embedding table",
     lambda: F.embedding(torch.tensor([3]).to("xpu"), half(1024, 4096)), "aten::index_select", 1),
    ("attention scores over 512 positions", lambda: torch.bmm(half(32, 1, 128), half(32, 128, 512)),
     "aten::bmm", 1),
    ("a token's logits to the host", lambda: half(1, 32000).cpu(), "aten::_copy_from", 1),
    ("an element-wise operator on 4 Mi elements", lambda: half(4, MI) + 1, "aten::add", TEAM),
    ("the prompt's product: 8 rows of a 4096 x 4096 layer",
     lambda: korvane.forward(half(8, 4096), half(4096, 4096)), "aten::mm", TEAM),
    ("an 11008 x 4096 layer's weights to the device", lambda: torch.randn(11008, 4096).half().to("xpu"),
     "aten::_copy_from", TEAM),
]


@needs_team
@pytest.mark.parametrize("case, call, operator, threads", DECODE_STEP, ids=[c[0] for c in DECODE_STEP])
def test_in_a_run_of_launches_only_work_that_pays_for_the_team_gets_it(after_a_launch, case, call,
                                                                      operator, threads):
    assert threads_of(call) == (operator, threads)
    # The thread's own count is back for what follows, its CPU operators included.
    assert torch.get_num_threads() == TEAM


@needs_team
def test_outside_a_run_of_launches_the_framework_keeps_its_team(no_launch_run):
    assert threads_of(lambda: torch.cat([half(1, 32, 63, 128), half(1, 32, 1, 128)], 2)) == ("aten::cat", TEAM)
    assert threads_of(lambda: half(1, 4096) * 2) == ("aten::mul", TEAM)


@needs_team
def test_a_failing_operator_gives_the_thread_its_count_back(after_a_launch):
    table, beyond = half(8, 4), torch.tensor([99]).to("xpu")
    with pytest.raises(IndexError, match="out of range"):
        torch.index_select(table, 0, beyond)
    assert _testing.framework_threads_of_last_operator() == ("aten::index_select", 1)
    assert torch.get_num_threads() == TEAM
    assert torch.cat([torch.ones(2, 3), torch.ones(3, 3)]).shape == (5, 3)
