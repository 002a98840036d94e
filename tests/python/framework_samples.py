"""Runs the framework's own test data on the XPU device against the CPU: the samples of each
OpInfo of torch.testing._internal.common_methods_invocations.op_db and the inputs of each
module of common_modules.module_db.

A worker process for test_framework_samples.py. `--list` prints the names of the jobs. Otherwise
it reads jobs from stdin, one JSON object a line ({"kind": "op" | "module", "name": ...}), and
answers each on the file descriptor given by --results with progress lines ({"at": ...}, written
before each call on the device, so a crash can be placed) and one result line ({"failures":
[...], "skips": [...], "checked": n}). Everything the operators print goes to stderr.

The rules of comparison:
- A sample is made on the CPU (seeded), then copied to xpu with its views, conjugate and negative
  bits, aliasing between arguments and requires_grad. Both calls are seeded alike, so random
  operators draw the same numbers: the device's operators use the CPU generator.
- Results: the same structure, dtypes and shapes, XPU tensors where the CPU gives CPU tensors,
  values within torch.testing.assert_close's default tolerances of the dtype. A half or bfloat16
  result may instead be the single-precision computation of the same sample rounded once: that is
  how the device computes half operators without a CPU half kernel and its matrix products.
- Inputs written by the operator are compared afterwards too.
- An error on the CPU: the same error type on xpu, and the same first line once device names
  are put alike. A half call whose CPU kernel has no half version is instead compared with the
  single-precision computation, rounded once.
- Gradients of the sum of the differentiable outputs with respect to every input that requires
  grad, in float32, float64 and complex64 where the OpInfo supports autograd.
"""
import argparse
import contextlib
import copy
import json
import os
import re
import sys
import traceback
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "shims"))

import torch  # noqa: E402

import hostxpu  # noqa: E402,F401

DTYPES = (torch.float32, torch.float64, torch.float16, torch.bfloat16, torch.complex64)
GRAD_DTYPES = (torch.float32, torch.float64, torch.complex64)
SAMPLES_PER_DTYPE = 4
MODULE_INPUTS_PER_DTYPE = 4
SEED = 1234

# OpInfos whose samples cannot be compared, with the reason; the rule-based skips are in
# framework_skip below.
SKIPS = {
    # The CPU kernel reads uninitialised memory of the XPU allocator's fresh buffers and of the
    # CPU allocator's alike; only shapes and dtypes can be compared (done, see NOT_COMPARABLE).
}

# Tests of the framework whose skips and expected failures say that an OpInfo's function variant
# gives no comparable values on a sample (as opposed to faults of its other variants, of the JIT,
# of CUDA...).
VALUE_TESTS = (("TestCommon", "test_noncontiguous_samples"),
               ("TestCommon", "test_variant_consistency_eager"))
GRAD_TESTS = (("TestGradients", "test_fn_grad"),)


class Failures(list):
    def add(self, where, message):
        self.append(f"{where}: {message}")


# --- moving samples between devices -------------------------------------------------------------

class ToXpu:
    """Copies CPU values to xpu, keeping aliasing: tensors on one CPU storage become views of one
    XPU storage with the same geometry, the same tensor object stays one object."""

    def __init__(self):
        self.storages = {}
        self.tensors = {}

    def tensor(self, t):
        if id(t) in self.tensors:
            return self.tensors[id(t)][1]
        if t.layout != torch.strided:
            x = t.to("xpu")  # refused with the device's error
        else:
            with torch.no_grad():
                storage = t.storage()
                key = storage.data_ptr() if storage.size() else id(t)
                if key not in self.storages:
                    flat = torch.empty(0, dtype=t.dtype).set_(storage)
                    self.storages[key] = flat.to("xpu")
                flat = self.storages[key]
                x = torch.empty(0, dtype=t.dtype, device="xpu").set_(
                    flat.storage(), t.storage_offset(), t.size(), t.stride())
                if t.is_conj():
                    x = x.conj()
                if t.is_neg():
                    x = x._neg_view()
            x.requires_grad_(t.requires_grad)
        self.tensors[id(t)] = (t, x)
        return x

    def __call__(self, value, key=None):
        if isinstance(value, torch.Tensor):
            return self.tensor(value)
        if isinstance(value, torch.device) and value.type == "cpu":
            return torch.device("xpu")
        if key == "device" and value == "cpu":
            return "xpu"
        if isinstance(value, dict):
            return {k: self(v, k) for k, v in value.items()}
        if isinstance(value, (list, tuple)) and not hasattr(value, "_fields"):
            return type(value)(self(v) for v in value)
        return value


def on_xpu(cpu_sample, xpu_sample, to_xpu):
    """The XPU arguments of a sample: the CPU sample's tensors copied by `to_xpu`, except those
    that the sample made on xpu keeps on the CPU (index tensors the operator wants there), and the
    non-tensor arguments of the sample made on xpu (a device given as "xpu"). Without a sample
    made on xpu of the same structure, all is copied."""
    if xpu_sample is None or structure(cpu_sample) != structure(xpu_sample):
        return to_xpu(cpu_sample)

    def walk(c, x):
        if isinstance(c, torch.Tensor):
            return x if x.device.type == "cpu" else to_xpu.tensor(c)
        if isinstance(c, dict):
            return {k: walk(c[k], x[k]) for k in c}
        if isinstance(c, (list, tuple)) and not hasattr(c, "_fields"):
            return type(c)(walk(a, b) for a, b in zip(c, x))
        return x

    return walk(cpu_sample, xpu_sample)


def to_single(value, dtype):
    """A copy of a sample with its `dtype` (half, bfloat16) tensors and dtype arguments as float
    ones, requires_grad kept."""
    memo = {}

    def convert(v, key=None):
        if isinstance(v, torch.Tensor):
            if v.dtype != dtype:
                return v
            if id(v) not in memo:
                with torch.no_grad():
                    s = v.float()
                memo[id(v)] = s.requires_grad_(v.requires_grad)
            return memo[id(v)]
        if isinstance(v, torch.dtype) and v == dtype:
            return torch.float32
        if isinstance(v, dict):
            return {k: convert(x, k) for k, x in v.items()}
        if isinstance(v, (list, tuple)) and not hasattr(v, "_fields"):
            return type(v)(convert(x) for x in v)
        return v

    return convert(value)


def leaves(value):
    """The leaves of a result: tensors, numbers, strings...; tuples (return types included),
    lists and dicts are walked."""
    if isinstance(value, (list, tuple)):
        return [leaf for v in value for leaf in leaves(v)]
    if isinstance(value, dict):
        return [leaf for k in sorted(value, key=str) for leaf in leaves(value[k])]
    return [value]


def structure(value):
    if isinstance(value, (list, tuple)):
        return (type(value).__name__, tuple(structure(v) for v in value))
    if isinstance(value, dict):
        return ("dict", tuple((k, structure(value[k])) for k in sorted(value, key=str)))
    return "tensor" if isinstance(value, torch.Tensor) else type(value).__name__


def sample_tensors(sample):
    return [t for t in leaves([sample.input, list(sample.args), sample.kwargs])
            if isinstance(t, torch.Tensor)]


# --- comparing ----------------------------------------------------------------------------------

def normalised(message):
    """The first line of an error message, with device names put alike."""
    line = str(message).strip().splitlines()[0] if str(message).strip() else ""
    line = re.sub(r"\bxpu(:\d+)?\b", "DEV", line, flags=re.IGNORECASE)
    line = re.sub(r"\bcpu\b", "DEV", line, flags=re.IGNORECASE)
    line = re.sub(r"\bXPU\w*", "DEV", line)
    line = re.sub(r"\bCPU\w*", "DEV", line)
    return line


def round_once(value, dtype):
    """A single-precision result as the device gives it for half or bfloat16: rounded once."""
    if isinstance(value, torch.Tensor):
        return value.to(dtype) if value.dtype == torch.float32 else value
    if isinstance(value, (list, tuple)):
        items = [round_once(v, dtype) for v in value]
        return type(value)(*items) if hasattr(value, "_fields") else type(value)(items)
    return value


def tensor_mismatch(actual, expected, comparable=True):
    """Why an XPU result differs from the CPU's, or None."""
    if expected.layout != torch.strided:
        return f"layout {actual.layout}, on the CPU {expected.layout}"
    if actual.device.type != ("xpu" if expected.device.type == "cpu" else expected.device.type):
        return f"on {actual.device}, on the CPU on {expected.device}"
    if actual.dtype != expected.dtype:
        return f"dtype {actual.dtype}, on the CPU {expected.dtype}"
    if actual.shape != expected.shape:
        return f"shape {tuple(actual.shape)}, on the CPU {tuple(expected.shape)}"
    if not comparable:
        return None
    try:
        on_cpu = actual.detach().cpu()
    except Exception as error:  # noqa: BLE001
        return f"copying the result to the CPU raises {type(error).__name__}: {first_line(error)}"
    try:
        torch.testing.assert_close(on_cpu, expected.detach(), equal_nan=True, check_device=False)
    except AssertionError as error:
        return " ".join(str(error).split("\n")[:4])
    return None


def mismatch(actual, expected, comparable=True):
    if structure(actual) != structure(expected):
        return f"result {structure(actual)}, on the CPU {structure(expected)}"
    for a, e in zip(leaves(actual), leaves(expected)):
        if isinstance(e, torch.Tensor):
            why = tensor_mismatch(a, e, comparable)
        elif isinstance(e, float) and comparable:
            why = None if (a == e or (a != a and e != e) or abs(a - e) <= 1e-5 + 1.3e-6 * abs(e)) \
                else f"{a!r}, on the CPU {e!r}"
        elif comparable or not isinstance(e, (int, float, complex)):
            why = None if a == e or not comparable else f"{a!r}, on the CPU {e!r}"
        else:
            why = None
        if why:
            return why
    return None


def lacks_half(error):
    message = str(error)
    return "not implemented for 'Half'" in message or \
        message.startswith("multinomial is not implemented for half on CPU")


def is_sparse_refusal(error, values):
    return "must be strided" in str(error) and any(
        isinstance(t, torch.Tensor) and t.layout != torch.strided for t in leaves(values))


@contextlib.contextmanager
def seeded():
    torch.manual_seed(SEED)
    yield


def call(fn, *args, **kwargs):
    """(result, None) or (None, exception); XPU work is waited for, so its errors count."""
    try:
        with seeded():
            result = fn(*args, **kwargs)
        if hasattr(torch, "xpu"):
            torch.xpu.synchronize()
        return result, None
    except Exception as error:  # noqa: BLE001 - any error is compared with the CPU's
        return None, error


def compare_calls(where, failures, cpu, xpu, single, dtype, comparable):
    """Compares an XPU call with the CPU's. For half and bfloat16, `single` gives the call on the
    sample in single precision: the reference where the CPU has no half kernel, and an
    alternative reference, rounded once, for results that differ from the CPU's half ones.
    Returns whether both gave results."""
    (expected, cpu_error), (actual, xpu_error) = cpu, xpu
    rounded = False
    if cpu_error is not None and dtype == torch.float16 and lacks_half(cpu_error) and single:
        reference, single_error = single()
        if single_error is None:
            expected, cpu_error, rounded = round_once(reference, dtype), None, True
        elif "not implemented for 'Float'" not in str(single_error):
            cpu_error = single_error
    if xpu_error is not None and cpu_error is not None:
        if type(xpu_error) is not type(cpu_error):
            failures.add(where, f"raises {type(xpu_error).__name__}: {normalised(xpu_error)}; "
                                f"the CPU {type(cpu_error).__name__}: {normalised(cpu_error)}")
        elif normalised(xpu_error) != normalised(cpu_error):
            failures.add(where, f"raises '{normalised(xpu_error)}'; the CPU '{normalised(cpu_error)}'")
        return False
    if xpu_error is not None:
        failures.add(where, f"raises on xpu only: {type(xpu_error).__name__}: {first_line(xpu_error)}")
        return False
    if cpu_error is not None:
        failures.add(where, f"returns on xpu where the CPU raises {type(cpu_error).__name__}: "
                            f"{normalised(cpu_error)}")
        return False
    why = mismatch(actual, expected, comparable)
    if why and not rounded and single and dtype in (torch.float16, torch.bfloat16):
        reference, single_error = single()
        if single_error is None and not mismatch(actual, round_once(reference, dtype), comparable):
            why = None
    if why:
        failures.add(where, why)
    return True


def first_line(error):
    text = str(error).strip()
    return text.splitlines()[0] if text else ""


# --- framework skips ----------------------------------------------------------------------------

def _dummy():
    pass


def framework_skip(info, tests, dtype):
    """The reason a decorator of the framework gives for skipping one of `tests` on the CPU in
    `dtype` (a skip or an expected failure), or None."""
    for decorator in info.decorators:
        if not isinstance(decorator, object) or not hasattr(decorator, "is_active"):
            continue
        if not any(decorator.is_active(c, t, "cpu", dtype) for c, t in tests):
            continue
        for d in decorator.decorators:
            try:
                decorated = d(_dummy)
            except Exception:  # noqa: BLE001 - a decorator for test classes only
                continue
            if getattr(decorated, "__unittest_skip__", False):
                return f"skip: {decorated.__unittest_skip_why__}"
            if getattr(decorated, "__unittest_expecting_failure__", False):
                return f"expected failure of {decorator.test_name}"
    return None


def not_comparable(info):
    """Whether the framework says the op's values are not comparable (empty, new_empty...)."""
    for decorator in info.decorators:
        for d in getattr(decorator, "decorators", []):
            try:
                decorated = d(_dummy)
            except Exception:  # noqa: BLE001
                continue
            if "not comparable" in str(getattr(decorated, "__unittest_skip_why__", "")) \
                    and "between dtypes" not in decorated.__unittest_skip_why__:
                return True
    return False


# --- an OpInfo ----------------------------------------------------------------------------------

def op_name(op):
    return op.name + (f".{op.variant_test_name}" if op.variant_test_name else "")


def op_dtypes(op):
    cpu = set(op.supported_dtypes("cpu"))
    device = cpu | (set(op.dtypesIfCUDA) & {torch.float16})
    return [d for d in DTYPES if d in device]


def first_samples(op, device, dtype, requires_grad):
    samples = []
    for sample in op.sample_inputs(device, dtype, requires_grad=requires_grad):
        samples.append(sample)
        if len(samples) == SAMPLES_PER_DTYPE:
            break
    return samples


def gradients(outputs, inputs, on_xpu):
    tensors = [o for o in leaves(outputs) if isinstance(o, torch.Tensor) and o.requires_grad]
    if not tensors or not inputs:
        return None
    ones = [torch.ones_like(o) for o in tensors]
    return torch.autograd.grad(tensors, inputs, ones, allow_unused=True)


def run_op(op, progress):
    failures, skips, checked = Failures(), [], 0
    if op_name(op) in SKIPS:
        return failures, [SKIPS[op_name(op)]], 0
    comparable = not not_comparable(op)
    for dtype in op_dtypes(op):
        dname = str(dtype).replace("torch.", "")
        reason = framework_skip(op, VALUE_TESTS, dtype)
        if reason:
            skips.append(f"{dname}: {reason}")
            continue
        with_grad = (op.supports_autograd and dtype in GRAD_DTYPES
                     and dtype in op.supported_backward_dtypes("cpu"))
        grad_skip = framework_skip(op, GRAD_TESTS, dtype) if with_grad else None
        if grad_skip:
            skips.append(f"{dname} gradients: {grad_skip}")
            with_grad = False
        samples, error = call(first_samples, op, "cpu", dtype, with_grad)
        if error is not None:  # the framework's samples, not the device
            if dtype in op.supported_dtypes("cpu"):
                failures.add(dname, f"the CPU samples cannot be made: {error!r}")
            else:
                skips.append(f"{dname}: no CPU samples ({type(error).__name__})")
            continue
        progress(f"{dname}: making the samples on xpu")
        xpu_samples, error = call(first_samples, op, "xpu", dtype, with_grad)
        if error is not None:
            failures.add(dname, f"making the samples on xpu raises {type(error).__name__}: "
                                f"{first_line(error)}")
        for i, sample in enumerate(samples):
            where = f"{dname} sample {i}"
            to_xpu = ToXpu()
            xpu_sample = xpu_samples[i] if xpu_samples and i < len(xpu_samples) else None
            xpu_args = on_xpu([sample.input, list(sample.args), sample.kwargs],
                              xpu_sample and [xpu_sample.input, list(xpu_sample.args), xpu_sample.kwargs],
                              to_xpu)
            single_args = to_single([sample.input, list(sample.args), sample.kwargs], dtype) \
                if dtype in (torch.float16, torch.bfloat16) else None
            progress(where + " on the CPU")
            cpu = call(op, sample.input, *sample.args, **sample.kwargs)
            progress(where)
            xpu = call(op, xpu_args[0], *xpu_args[1], **xpu_args[2])
            if xpu[1] is not None and is_sparse_refusal(xpu[1], [xpu_args, cpu[0]]):
                skips.append(f"{where}: sparse layout, refused on xpu")
                continue

            def single(args=single_args):
                return call(op, args[0], *args[1], **args[2])

            both = compare_calls(where, failures, cpu, xpu, single if single_args else None, dtype,
                                 comparable)
            checked += 1
            # Inputs the operator wrote.
            for cpu_t, xpu_t in to_xpu.tensors.values():
                if both and cpu_t.layout == torch.strided:
                    why = tensor_mismatch(xpu_t, cpu_t, comparable)
                    if why:
                        failures.add(where, f"an input after the call: {why}")
                        break
            if not (both and with_grad and comparable):
                continue
            cpu_inputs = [t for t in sample_tensors(sample) if t.requires_grad]
            xpu_inputs = [to_xpu.tensor(t) for t in cpu_inputs]
            process = sample.output_process_fn_grad
            cpu_grads = call(lambda: gradients(process(cpu[0]), cpu_inputs, False))
            progress(where + " gradients")
            xpu_grads = call(lambda: gradients(process(xpu[0]), xpu_inputs, True))
            compare_calls(where + " gradients", failures, cpu_grads, xpu_grads, None, dtype, True)
    return failures, skips, checked


# --- a module -----------------------------------------------------------------------------------

def run_module(info, progress):
    failures, skips, checked = Failures(), [], 0
    trainings = (True, False) if info.train_and_eval_differ else (True,)
    for dtype in [d for d in DTYPES if d in info.dtypes]:
        dname = str(dtype).replace("torch.", "")
        for training in trainings:
            mode = "train" if training else "eval"
            with seeded():
                inputs = info.module_inputs_func(info, device="cpu", dtype=dtype,
                                                 requires_grad=True, training=training)
            for i, module_input in enumerate(inputs[:MODULE_INPUTS_PER_DTYPE]):
                where = f"{dname} {mode} input {i} {module_input.desc}".strip()
                if module_input.forward_input is None:
                    continue
                c_args, c_kwargs = module_input.constructor_input.args, module_input.constructor_input.kwargs
                f_args, f_kwargs = module_input.forward_input.args, module_input.forward_input.kwargs
                with seeded():
                    m_cpu = info.module_cls(*c_args, **c_kwargs)
                m_cpu.to(dtype)
                m_cpu.train(training)
                m_xpu = copy.deepcopy(m_cpu).to("xpu")
                to_xpu = ToXpu()
                x_args, x_kwargs = to_xpu([list(f_args), f_kwargs])
                cpu = call(m_cpu, *f_args, **f_kwargs)
                progress(where)
                xpu = call(m_xpu, *x_args, **x_kwargs)
                both = compare_calls(where, failures, cpu, xpu, None, dtype, True)
                checked += 1
                if not both:
                    continue
                for (name, b_cpu), (_, b_xpu) in zip(m_cpu.named_buffers(), m_xpu.named_buffers()):
                    why = tensor_mismatch(b_xpu, b_cpu)
                    if why:
                        failures.add(where, f"buffer {name}: {why}")
                params_cpu = [p for p in m_cpu.parameters() if p.requires_grad]
                if not params_cpu:
                    continue
                params_xpu = [p for p in m_xpu.parameters() if p.requires_grad]
                in_cpu = [t for t in leaves([list(f_args), f_kwargs])
                          if isinstance(t, torch.Tensor) and t.requires_grad]
                in_xpu = [to_xpu.tensor(t) for t in in_cpu]
                cpu_grads = call(lambda: gradients(cpu[0], params_cpu + in_cpu, False))
                progress(where + " gradients")
                xpu_grads = call(lambda: gradients(xpu[0], params_xpu + in_xpu, True))
                compare_calls(where + " gradients", failures, cpu_grads, xpu_grads, None, dtype, True)
    return failures, skips, checked


# --- the worker ---------------------------------------------------------------------------------

def databases():
    from torch.testing._internal.common_methods_invocations import op_db
    from torch.testing._internal.common_modules import module_db
    return ({op_name(op): op for op in op_db}, {info.name: info for info in module_db})


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--list", action="store_true")
    parser.add_argument("--results", type=int)
    options = parser.parse_args()
    sys.argv = sys.argv[:1]  # the framework's testing modules parse the command line too
    results = os.fdopen(os.dup(1) if options.results is None else options.results, "w", buffering=1)
    os.dup2(2, 1)
    sys.stdout = sys.stderr
    ops, modules = databases()
    if options.list:
        results.write(json.dumps({"op": list(ops), "module": list(modules)}) + "\n")
        return
    torch.set_num_threads(1)
    for line in sys.stdin:
        job = json.loads(line)

        def progress(at):
            results.write(json.dumps({"at": at}) + "\n")

        try:
            if job["kind"] == "op":
                failures, skips, checked = run_op(ops[job["name"]], progress)
            else:
                failures, skips, checked = run_module(modules[job["name"]], progress)
        except Exception:  # noqa: BLE001 - a fault of the driver shows as the case's failure
            failures, skips, checked = [traceback.format_exc()], [], 0
        results.write(json.dumps({"failures": failures, "skips": skips, "checked": checked}) + "\n")


if __name__ == "__main__":
    main()
