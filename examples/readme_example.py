"""The README's example: one input row through korvane.forward, against the framework's linear.

From the repository's root, after a build:
    PYTHONPATH=build/python /usr/bin/python3 examples/readme_example.py
"""
import torch
import hostxpu  # noqa: F401  (provides the XPU device and torch.xpu)
import korvane


def feature_blocked(weights):
    """Ordinary [N, K] weights (row f = output feature f) in the single-row kernels' layout,
    [N/16, K, 16]: the weight of feature 16b+n for input index k at [b, k, n]."""
    n, k = weights.shape
    return weights.reshape(n // 16, 16, k).transpose(1, 2).contiguous()


def main():
    torch.manual_seed(0)
    k, n = 4096, 11008                           # K = 4096 or 11008, N a multiple of 16
    x = torch.randn(1, k).half()                 # one input row
    w = (torch.randn(n, k) / k**0.5).half()      # ordinary [N, K] weights

    y = korvane.forward(x.to("xpu"), feature_blocked(w).to("xpu"))
    torch.xpu.synchronize()                      # forward returns before the kernel has run

    # The kernel rounds every product and sum to half precision; the framework's float product
    # of the same operands is near, not equal.
    expected = torch.nn.functional.linear(x.float(), w.float())
    torch.testing.assert_close(y.cpu().float(), expected, rtol=0, atol=0.02)
    print(f"forward: [1, {k}] x [{n}, {k}]^T = {list(y.shape)} {y.dtype}, "
          f"max |diff| to the float linear {(y.cpu().float() - expected).abs().max():.5f}")


if __name__ == "__main__":
    main()
