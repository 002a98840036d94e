"""Greedy decoding of a small LLaMA-shaped decoder: half on the XPU device through
korvane.forward against the same model in bfloat16 and in float32 on the CPU, in one run.

The model (hidden 4096, MLP 11008, 32 heads, 2 layers, vocabulary 1024, random weights) is
the benchmark's own: RMS norms, rotary position embeddings, a key/value cache grown with
`torch.cat`, attention with the softmax in float, a SiLU-gated MLP. On `xpu` every projection
goes through `korvane.forward`: the prompt's rows through the framework's linear over ordinary
weights, single rows through the GEMV kernels over feature-blocked weights (15 calls a step).
On the CPU the projections are the framework's `linear`.

Each round generates an 8-token prompt's continuation of 32 tokens with every variant in
turn; the figures are medians over the rounds. Then one more generation on `xpu` times each
part of a decode step with a synchronisation before and after it, so that each part's time
lands on it (the single-row kernels, the attention products, the element-wise operators,
`cat`, the rest), and a table times element-wise operators on `xpu` in half against the
hand-made CPU path (`.float()`, the operator, `.half()`).
"""
import argparse
import contextlib
import statistics
import time

import torch
import torch.nn.functional as F
import hostxpu
import korvane
from machine import describe, median_seconds, settle, wait_for_quiet_machine

HIDDEN, MLP, HEADS, LAYERS, VOCAB = 4096, 11008, 32, 2, 1024
HEAD_DIM = HIDDEN // HEADS
EPS = 1e-6


def feature_blocked(weights):
    """[N, K] weights in the single-row kernels' layout [N/16, K, 16]."""
    n, k = weights.shape
    return weights.reshape(n // 16, 16, k).transpose(1, 2).contiguous()


class Timer:
    """Adds the time of each part of a step to its category, synchronising the device
    before and after the part; does nothing unless enabled."""

    def __init__(self, sync):
        self.sync = sync
        self.enabled = False
        self.seconds = {}

    @contextlib.contextmanager
    def part(self, name):
        if not self.enabled:
            yield
            return
        self.sync()
        start = time.perf_counter()
        yield
        self.sync()
        self.seconds[name] = self.seconds.get(name, 0.0) + time.perf_counter() - start


def random_weights(seed):
    g = torch.Generator().manual_seed(seed)

    def matrix(n, k):
        return (torch.randn(n, k, generator=g) / k ** 0.5).half()

    layers = []
    for _ in range(LAYERS):
        layers.append({
            "q": matrix(HIDDEN, HIDDEN), "k": matrix(HIDDEN, HIDDEN), "v": matrix(HIDDEN, HIDDEN),
            "o": matrix(HIDDEN, HIDDEN), "gate": matrix(MLP, HIDDEN), "up": matrix(MLP, HIDDEN),
            "down": matrix(HIDDEN, MLP),
            "attn_norm": (1 + 0.1 * torch.randn(HIDDEN, generator=g)).half(),
            "mlp_norm": (1 + 0.1 * torch.randn(HIDDEN, generator=g)).half(),
        })
    return {
        "embed": torch.randn(VOCAB, HIDDEN, generator=g).half(),
        "layers": layers,
        "norm": (1 + 0.1 * torch.randn(HIDDEN, generator=g)).half(),
        "head": matrix(VOCAB, HIDDEN),
    }


class Decoder:
    """The decoder on one device in one element type. On `xpu` the projections go through
    korvane.forward (a single row over the feature-blocked copy of each weight)."""

    PROJECTIONS = ("q", "k", "v", "o", "gate", "up", "down")

    def __init__(self, weights, device, dtype):
        self.device, self.dtype = device, dtype
        self.on_xpu = device == "xpu"
        self.sync = torch.xpu.synchronize if self.on_xpu else (lambda: None)
        self.timer = Timer(self.sync)

        def place(t):
            return t.to(dtype).to(device)

        def projection(w):
            w = place(w)
            return (w, feature_blocked(w)) if self.on_xpu else (w, None)

        self.embed = place(weights["embed"])
        self.norm = place(weights["norm"])
        self.head = projection(weights["head"])
        self.layers = [{name: (projection(w) if name in self.PROJECTIONS else place(w))
                        for name, w in layer.items()} for layer in weights["layers"]]
        positions = torch.arange(4096, dtype=torch.float32)
        inverse = 1.0 / (10000 ** (torch.arange(0, HEAD_DIM, 2, dtype=torch.float32) / HEAD_DIM))
        angles = torch.outer(positions, inverse)
        angles = torch.cat([angles, angles], dim=-1)
        self.cos, self.sin = place(angles.cos()), place(angles.sin())

    def linear(self, x, projection):
        plain, blocked = projection
        if not self.on_xpu:
            return F.linear(x, plain)
        with self.timer.part("single-row kernels" if x.shape[0] == 1 else "multi-row linear"):
            return korvane.forward(x, blocked if x.shape[0] == 1 else plain)

    def rms_norm(self, x, weight):
        with self.timer.part("element-wise"):
            single = x.float()
            single = single * torch.rsqrt(single.pow(2).mean(-1, keepdim=True) + EPS)
            return weight * single.to(self.dtype)

    def rotary(self, t, start):
        # t: [1, heads, tokens, head dim]
        with self.timer.part("element-wise"):
            cos = self.cos[start:start + t.shape[2]]
            sin = self.sin[start:start + t.shape[2]]
            rotated = torch.cat([-t[..., HEAD_DIM // 2:], t[..., :HEAD_DIM // 2]], dim=-1)
            return t * cos + rotated * sin

    def attention(self, layer, x, cache, start):
        tokens = x.shape[0]

        def heads(t):
            return t.view(1, tokens, HEADS, HEAD_DIM).transpose(1, 2)

        q = self.rotary(heads(self.linear(x, layer["q"])), start)
        k = self.rotary(heads(self.linear(x, layer["k"])), start)
        v = heads(self.linear(x, layer["v"]))
        if cache:
            with self.timer.part("cat"):
                k = torch.cat([cache[0], k], dim=2)
                v = torch.cat([cache[1], v], dim=2)
        cache[:] = [k, v]
        with self.timer.part("attention products"):
            scores = torch.matmul(q, k.transpose(2, 3))
        with self.timer.part("element-wise"):
            scores = scores / HEAD_DIM ** 0.5
            if tokens > 1:
                mask = torch.full((tokens, tokens), float("-inf"), device=self.device).triu(1)
                scores = scores + mask.to(self.dtype)
            probabilities = torch.softmax(scores.float(), dim=-1).to(self.dtype)
        with self.timer.part("attention products"):
            out = torch.matmul(probabilities, v)
        with self.timer.part("element-wise"):
            out = out.transpose(1, 2).reshape(tokens, HIDDEN)
        return self.linear(out, layer["o"])

    def mlp(self, layer, x):
        gate = self.linear(x, layer["gate"])
        up = self.linear(x, layer["up"])
        with self.timer.part("element-wise"):
            hidden = F.silu(gate) * up
        return self.linear(hidden, layer["down"])

    def step(self, tokens, caches, start):
        """Logits of the last of `tokens` (a CPU index tensor) after the positions from `start`."""
        with self.timer.part("element-wise"):
            x = F.embedding(tokens.to(self.device), self.embed)
        for layer, cache in zip(self.layers, caches):
            attended = self.attention(layer, self.rms_norm(x, layer["attn_norm"]), cache, start)
            with self.timer.part("element-wise"):
                x = x + attended
            mixed = self.mlp(layer, self.rms_norm(x, layer["mlp_norm"]))
            with self.timer.part("element-wise"):
                x = x + mixed
        logits = self.linear(self.rms_norm(x[-1:], self.norm), self.head)
        with self.timer.part("element-wise"):
            return torch.argmax(logits, dim=-1)

    def generate(self, prompt, new_tokens, timed=False):
        """The greedy continuation and the seconds of each step (the prompt's first); with
        `timed`, the parts of the decode steps are timed."""
        caches = [[] for _ in self.layers]
        tokens, seconds = [], []
        position, feed = 0, prompt
        for i in range(new_tokens + 1):
            self.timer.enabled = timed and i > 0
            start = time.perf_counter()
            token = self.step(feed, caches, position)
            token = int(token.cpu())  # the host needs the token before the next step
            seconds.append(time.perf_counter() - start)
            position += feed.shape[0]
            feed = torch.tensor([token])
            tokens.append(token)
        self.timer.enabled = False
        return tokens[:new_tokens], seconds


def breakdown(decoder, prompt, new_tokens):
    """Seconds of a decode step and of each of its parts, from a generation with the parts
    synchronised."""
    decoder.timer.seconds = {}
    _, seconds = decoder.generate(prompt, new_tokens, timed=True)
    step = sum(seconds[1:]) / new_tokens
    parts = {name: value / new_tokens for name, value in decoder.timer.seconds.items()}
    parts["the rest"] = step - sum(parts.values())
    return step, parts


def kernels_alone(decoder, steps):
    """Seconds of a step's single-row forward calls with nothing between them, each
    synchronised as in the breakdown."""
    x = {4096: torch.randn(1, HIDDEN), 11008: torch.randn(1, MLP)}
    x = {k: v.to(decoder.dtype).to(decoder.device) for k, v in x.items()}
    projections = [layer[name] for layer in decoder.layers for name in decoder.PROJECTIONS]
    projections.append(decoder.head)
    decoder.timer.seconds = {}
    decoder.timer.enabled = True
    for _ in range(steps):
        for projection in projections:
            decoder.linear(x[projection[0].shape[1]], projection)
    decoder.timer.enabled = False
    return decoder.timer.seconds["single-row kernels"] / steps


def time_call(call, repeats):
    call()
    return median_seconds(call, repeats)


def elementwise_table(repeats):
    """Element-wise operators in half on `xpu` against the hand-made CPU path, in turns."""
    operators = [
        ("silu", lambda a, b: F.silu(a)),
        ("softmax", lambda a, b: torch.softmax(a, dim=-1)),
        ("exp", lambda a, b: torch.exp(a)),
        ("mul", lambda a, b: a * b),
        ("add", lambda a, b: a + b),
    ]
    print("\nelement-wise operators in half: on xpu against .float(), the operator, .half() "
          "on the CPU (medians, timed in turns)")
    print(f"{'operator':>8} {'elements':>9} {'xpu us':>9} {'by hand us':>11} {'ratio':>6} {'goal us':>8}")
    for name, op in operators:
        for count in (4096, 32768, 131072, 1 << 20, 4 << 20):
            a, b = torch.randn(count // 1024, 1024).half(), torch.randn(count // 1024, 1024).half()
            ax, bx = a.to("xpu"), b.to("xpu")

            def on_xpu():
                op(ax, bx)
                torch.xpu.synchronize()

            def by_hand():
                op(a.float(), b.float()).half()

            settle()
            spent = [[], []]
            for turn in range(5):
                for call, into in ((on_xpu, spent[0]), (by_hand, spent[1])):
                    into.append(time_call(call, max(3, repeats // 5)))
            xpu, hand = statistics.median(spent[0]), statistics.median(spent[1])
            print(f"{name:>8} {count:>9} {xpu * 1e6:>9.1f} {hand * 1e6:>11.1f} {xpu / hand:>6.2f} "
                  f"{(1.3 * hand + 10e-6) * 1e6:>8.1f}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--rounds", type=int, default=3, help="generations of each variant, in turns")
    parser.add_argument("--new-tokens", type=int, default=32)
    parser.add_argument("--repeats", type=int, default=50, help="timed calls per element-wise figure")
    parser.add_argument("--skip", default="", help="comma-separated parts to skip: cpu,breakdown,table")
    args = parser.parse_args()
    skip = set(filter(None, args.skip.split(",")))
    torch.manual_seed(0)

    print(describe())
    weights = random_weights(0)
    prompt = torch.randint(0, VOCAB, (8,), generator=torch.Generator().manual_seed(1))
    variants = [("xpu half", Decoder(weights, "xpu", torch.float16))]
    if "cpu" not in skip:
        variants += [("cpu bfloat16", Decoder(weights, "cpu", torch.bfloat16)),
                     ("cpu float32", Decoder(weights, "cpu", torch.float32))]
    del weights

    for _, decoder in variants:  # the first calls of each operator cost more
        decoder.generate(prompt, 2)
    steps = {name: [] for name, _ in variants}
    firsts = {name: [] for name, _ in variants}
    prompts = {name: [] for name, _ in variants}
    tokens = {}
    busy = []
    for _ in range(args.rounds):
        busy.append(wait_for_quiet_machine())
        for name, decoder in variants:
            settle()
            tokens[name], seconds = decoder.generate(prompt, args.new_tokens)
            prompts[name].append(seconds[0])
            firsts[name].append(seconds[1])
            steps[name] += seconds[1:]

    print(f"\ngreedy decoding, 8-token prompt, {args.new_tokens} tokens, {args.rounds} rounds in turns "
          f"(other processes kept {max(busy):.1f} CPUs busy before a round, at most)")
    print(f"{'variant':>13} {'tokens/s':>9} {'step ms':>8} {'first ms':>9} {'first/step':>11} "
          f"{'prompt ms':>10} {'same tokens as float32':>23}")
    rates = {}
    for name, _ in variants:
        step = statistics.median(steps[name])
        rates[name] = args.new_tokens / (sum(steps[name]) / args.rounds)
        first = statistics.median(firsts[name])
        same = tokens[name] == tokens.get("cpu float32", tokens[name])
        print(f"{name:>13} {rates[name]:>9.1f} {step * 1e3:>8.2f} {first * 1e3:>9.2f} {first / step:>11.2f} "
              f"{statistics.median(prompts[name]) * 1e3:>10.1f} {str(same):>23}")
    # Against each CPU variant: bfloat16 is the slower one on a CPU without a fast bfloat16 path,
    # where only the ratio against the faster one says what xpu gains.
    cpu_rates = {name: rate for name, rate in rates.items() if name.startswith("cpu ")}
    for name, rate in cpu_rates.items():
        faster = " (the faster CPU variant of this run)" if rate == max(cpu_rates.values()) else ""
        print(f"xpu half / {name} tokens per second: {rates['xpu half'] / rate:.2f}{faster}")
    print("tokens:", tokens["xpu half"])

    if "breakdown" not in skip:
        settle()
        step, parts = breakdown(variants[0][1], prompt, args.new_tokens)
        print(f"\na decode step on xpu with each part synchronised: {step * 1e3:.2f} ms")
        for name in ("single-row kernels", "attention products", "element-wise", "cat", "the rest"):
            print(f"  {name:<20} {parts.get(name, 0.0) * 1e3:>7.2f} ms")
        settle()
        print(f"  the step's single-row kernels alone, one after another: "
              f"{kernels_alone(variants[0][1], args.new_tokens) * 1e3:.2f} ms")

    if "table" not in skip:
        elementwise_table(args.repeats)


if __name__ == "__main__":
    main()
