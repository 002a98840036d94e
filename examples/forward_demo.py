"""Single-row linear layers of a 7-billion-parameter decoder through korvane.forward.

For each layer shape, one token's activations (half precision) are multiplied
with feature-blocked half-precision weights on the XPU device; the result is
compared with the framework's fp32 product of the same half-rounded operands,
and the time per call is shown, as a decoder that calls forward over and over
gets it.
"""
import time

import torch
import hostxpu  # noqa: F401  (provides torch.xpu and the XPU device)
import korvane
from readme_example import feature_blocked

LAYERS = [  # (name, K, N)
    ("attention projection", 4096, 4096),
    ("MLP up/gate projection", 4096, 11008),
    ("MLP down projection", 11008, 4096),
]


def main():
    torch.manual_seed(0)
    print(f"{'layer':<24} {'K':>6} {'N':>6} {'max |diff| vs fp32':>20} {'ms/call':>9}")
    for name, k, n in LAYERS:
        x = (torch.randn(1, k) * 0.5).half()
        w = (torch.randn(n, k) / k ** 0.5).half()
        x_xpu = x.to("xpu")
        w_xpu = feature_blocked(w).to("xpu")

        out = korvane.forward(x_xpu, w_xpu)
        torch.xpu.synchronize()
        expected = torch.nn.functional.linear(x.float(), w.float())
        diff = (out.cpu().float() - expected).abs().max().item()

        # The framework's threads spin for about 8 ms after its CPU product, on the
        # cores the kernels need; calls in that time run at about half speed. The
        # first calls of the process also map the kernels' work-item stacks.
        time.sleep(0.05)
        for _ in range(40):
            korvane.forward(x_xpu, w_xpu)
        torch.xpu.synchronize()
        calls = 50
        start = time.perf_counter()
        for _ in range(calls):
            korvane.forward(x_xpu, w_xpu)
        torch.xpu.synchronize()
        per_call_ms = (time.perf_counter() - start) / calls * 1e3
        print(f"{name:<24} {k:>6} {n:>6} {diff:>20.5f} {per_call_ms:>9.3f}")


if __name__ == "__main__":
    main()
