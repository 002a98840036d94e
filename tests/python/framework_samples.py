"""Runs the framework's own test data on the XPU device against the CPU: the samples of each
OpInfo of torch.testing._internal.common_methods_invocations.op_db and the inputs of each
module of common_modules.module_db.

A worker process of test_framework_samples.py. `--list` prints the names of the jobs. Otherwise
it reads jobs from stdin, one JSON object a line ({"kind": "op" | "module", "name": ...}), and
answers each on the file descriptor given by --results: progress lines ({"at": ...}, written
before each call, so that a crash can be placed), then one result line ({"failures": [...],
"skips": [...], "checked": n}). Whatever the operators print goes to stderr.

The rules of comparison:
- A sample is made on the CPU (seeded), then copied to xpu with its views, conjugate and negative
  bits, aliasing between arguments and requires_grad. It is also made on xpu: where that sample
  keeps a tensor on the CPU (an index tensor the operator takes there) or names the device, the
  copy does too. Both calls are seeded alike, so random operators draw the same numbers: the
  device's operators draw from the CPU's generator.
- Results: the same structure, dtypes and shapes, XPU tensors where the CPU gives CPU tensors,
  values within torch.testing.assert_close's default tolerances of the dtype. For half and
  bfloat16 the result may instead be that of the device's rules as modelled on the CPU
  (DeviceRules): a half operator without a CPU half kernel, and a matrix product, compute in
  single precision and round once.
- Tensors of the sample that the operator wrote are compared after the call too.
- An error on the CPU: the same error type on xpu, and the same first line once device names
  are put alike. A half call that fails on the CPU for want of a half kernel is compared with the
  model instead.
- Gradients of the sum of the differentiable outputs with respect to every input that requires
  grad, in float32, float64 and complex64 where the OpInfo supports autograd.
- Values that differ on a sample that the framework marks as unsound for its own comparisons (a
  skip or an expected failure of its value tests on the CPU) are a skip with the framework's
  reason; errors and crashes never are.
"""
import argparse
import contextlib
import copy
import json
import os
import random
import re
import sys
import traceback

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "shims"))

import numpy  # noqa: E402
import torch  # noqa: E402
from torch.utils._python_dispatch import TorchDispatchMode  # noqa: E402

import hostxpu  # noqa: E402,F401

DTYPES = (torch.float32, torch.float64, torch.float16, torch.bfloat16, torch.complex64)
LOW_PRECISION = (torch.float16, torch.bfloat16)
GRAD_DTYPES = (torch.float32, torch.float64, torch.complex64)
SAMPLES_PER_DTYPE = None  # all of them
MODULE_INPUTS_PER_DTYPE = None
SEED = 1234

# (OpInfo, dtype) whose samples cannot be compared, with the reason. The framework's own marks
# of unsound samples are read from its decorators (framework_skip); operators whose values it
# calls not comparable (empty, new_empty...) have their shapes and dtypes compared, not values.
SKIPS = {
    # Generic kernels (CompositeExplicitAutograd) that the CPU runs too: the device computes
    # their parts as its operators, each rounded to half, and the model of its rules, which
    # sees the operator whole, cannot follow them there.
    ("nn.functional.soft_margin_loss", torch.float16):
        "its generic kernel takes exp(-x*y) in half, which overflows to inf where a single-"
        "precision call does not; no CPU call gives its parts' roundings",
    ("nn.functional.bilinear", torch.float16):
        "_trilinear's generic kernel rounds each of its products and sums to half; no CPU call "
        "gives those roundings",
    ("nn.functional.bilinear", torch.bfloat16):
        "_trilinear's generic kernel rounds each of its products and sums to bfloat16; no CPU "
        "call gives those roundings",
    ("nn.functional.binary_cross_entropy_with_logits", torch.float16):
        "its generic kernel rounds each of its steps (a clamp, exp, log...) to half; no CPU call "
        "gives those roundings",
    ("masked.logsumexp", torch.float16):
        "logsumexp's generic kernel rounds each of its steps (max, exp, sum, log) to half; no CPU "
        "call gives those roundings",
    # The framework's own choice of path for the device.
    ("nn.functional.adaptive_avg_pool3d", torch.float16):
        "for an output of one element the framework's composite takes the mean on the CPU but "
        "sends XPU tensors to _adaptive_avg_pool3d (`!input.is_xpu()`), whose CPU half kernel "
        "rounds otherwise",
}

# Tests of the framework whose skips and expected failures say that an OpInfo's function variant
# gives no comparable values on a sample (rather than faults of its other variants, of the JIT,
# of CUDA...).
VALUE_TESTS = (("TestCommon", "test_noncontiguous_samples"),
               ("TestCommon", "test_variant_consistency_eager"))
GRAD_TESTS = (("TestGradients", "test_fn_grad"),)


def leaves(value):
    """The leaves of a value: tensors, numbers, strings...; tuples (return types included),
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


def rebuilt(value, leaf):
    """`value` with each leaf x replaced by leaf(x, key), key being its name in a dict."""
    def walk(v, key=None):
        if isinstance(v, dict):
            return {k: walk(x, k) for k, x in v.items()}
        if isinstance(v, (list, tuple)) and not hasattr(v, "_fields"):
            return type(v)(walk(x) for x in v)
        return leaf(v, key)
    return walk(value)


# --- copies of samples --------------------------------------------------------------------------

class Copies:
    """Copies of CPU values on `device`, keeping aliasing: tensors on one CPU storage become views
    of one copied storage with the same geometry, one tensor object stays one object. On xpu, a
    device argument "cpu" becomes "xpu"."""

    def __init__(self, device):
        self.device = device
        self.storages = {}
        self.tensors = {}  # id of the original -> (original, copy)

    def tensor(self, t):
        if id(t) in self.tensors:
            return self.tensors[id(t)][1]
        if t.layout != torch.strided:
            copied = t.to(self.device)  # the device refuses sparse layouts
        else:
            with torch.no_grad():
                storage = t.storage()
                key = storage.data_ptr() if storage.size() else id(t)
                if key not in self.storages:
                    self.storages[key] = torch.empty(0, dtype=t.dtype).set_(storage).to(self.device,
                                                                                       copy=True)
                flat = self.storages[key]
                copied = torch.empty(0, dtype=t.dtype, device=self.device).set_(
                    flat.storage(), t.storage_offset(), t.size(), t.stride())
                if t.is_conj():
                    copied = copied.conj()
                if t.is_neg():
                    copied = copied._neg_view()
            copied.requires_grad_(t.requires_grad)
        self.tensors[id(t)] = (t, copied)
        return copied

    def keep(self, t):
        """A CPU copy of `t` as its counterpart, for a tensor the operator takes on the CPU."""
        if id(t) not in self.tensors:
            with torch.no_grad():
                kept = t.clone()
            self.tensors[id(t)] = (t, kept.requires_grad_(t.requires_grad))
        return self.tensors[id(t)][1]

    def __call__(self, value):
        def leaf(v, key):
            if isinstance(v, torch.Tensor):
                return self.tensor(v)
            if self.device == "xpu" and isinstance(v, torch.device) and v.type == "cpu":
                return torch.device("xpu")
            if self.device == "xpu" and key == "device" and v == "cpu":
                return "xpu"
            return v
        return rebuilt(value, leaf)


def on_xpu(cpu_sample, xpu_sample, copies):
    """The XPU arguments of a sample: the CPU sample copied, except where the sample made on xpu
    differs by device: a tensor it keeps on the CPU stays a CPU tensor, a device given as "cpu"
    becomes its "xpu". Without a sample made on xpu of the same structure, all is copied."""
    if xpu_sample is None or structure(cpu_sample) != structure(xpu_sample):
        return copies(cpu_sample)

    def walk(c, x):
        if isinstance(c, torch.Tensor):
            return copies.keep(c) if x.device.type == "cpu" else copies.tensor(c)
        if isinstance(c, dict):
            return {k: walk(c[k], x[k]) for k in c}
        if isinstance(c, (list, tuple)) and not hasattr(c, "_fields"):
            return type(c)(walk(a, b) for a, b in zip(c, x))
        if str(c) == "cpu" and str(x).startswith("xpu"):
            return x
        return c

    return walk(cpu_sample, xpu_sample)


# --- the device's rules for half and bfloat16, on the CPU ---------------------------------------

def lacks_half(error):
    """The CPU kernel's statement that it has no half version (see half_upcast.cpp)."""
    message = str(error)
    return "not implemented for 'Half'" in message or \
        message.startswith("multinomial is not implemented for half on CPU")


# The device's own matrix products, which sum in single precision for half and bfloat16.
# mv is one too: its generic kernel, which the CPU runs as well, calls addmv.
MATRIX_PRODUCTS = {"aten::mm", "aten::addmm", "aten::addmm_", "aten::bmm", "aten::baddbmm",
                   "aten::baddbmm_", "aten::addbmm", "aten::addbmm_", "aten::addmv", "aten::addmv_", "aten::dot",
                   "aten::vdot", "aten::mv"}


class DeviceRules(TorchDispatchMode):
    """The device's rules for half and bfloat16 as a model on the CPU, operator by operator as the
    device sees them (after the framework's decompositions): a matrix product of half or bfloat16
    operands, and a half operator whose CPU kernel has no half version (and no float or double
    operand), compute on single-precision copies of those tensors, and each floating-point result
    is rounded to the type once; any other operator runs as on the CPU. It is the reference for
    composite operators whose CPU half call fails on one of their parts (tanhshrink is a tanh and
    a subtraction)."""

    def __torch_dispatch__(self, func, types, args=(), kwargs=None):
        kwargs = kwargs or {}
        tensors = [t for t in leaves([list(args), kwargs]) if isinstance(t, torch.Tensor)]
        dtypes = {t.dtype for t in tensors}
        if func._schema.name in MATRIX_PRODUCTS and len(dtypes) == 1 and dtypes <= set(LOW_PRECISION):
            return self.single(func, args, kwargs, dtypes.pop())
        try:
            return func(*args, **kwargs)
        except RuntimeError as error:
            if not lacks_half(error) or any(
                    (t.is_floating_point() or t.is_complex()) and t.dtype != torch.float16 and t.dim()
                    for t in tensors):
                raise
        return self.single(func, args, kwargs, torch.float16)

    @staticmethod
    def single(func, args, kwargs, dtype):
        copies = {}  # id of a `dtype` tensor -> (it, its float copy)

        def up(v, key):
            if isinstance(v, torch.Tensor) and v.dtype == dtype:
                if id(v) not in copies:
                    copies[id(v)] = (v, v.float())
                return copies[id(v)][1]
            return torch.float32 if isinstance(v, torch.dtype) and v == dtype else v

        result = func(*rebuilt(list(args), up), **rebuilt(kwargs, up))
        for position, argument in enumerate(func._schema.arguments):
            if argument.alias_info and argument.alias_info.is_write:
                value = args[position] if position < len(args) else kwargs.get(argument.name)
                for t in leaves(value):
                    if isinstance(t, torch.Tensor) and id(t) in copies:
                        t.copy_(copies[id(t)][1])
        originals = {id(c): o for o, c in copies.values()}

        def down(v, key):
            if isinstance(v, torch.Tensor):
                if id(v) in originals:
                    return originals[id(v)]
                return v.to(dtype) if v.dtype == torch.float32 else v
            return v

        return rebuilt(result, down)


# --- comparing ----------------------------------------------------------------------------------

@contextlib.contextmanager
def seeded():
    # Samples draw from Python's and NumPy's generators too (a loss's margin, say).
    random.seed(SEED)
    numpy.random.seed(SEED)
    torch.manual_seed(SEED)
    yield


def call(fn, *args, **kwargs):
    """(result, None) or (None, the exception), seeded; XPU work is waited for, so that its
    errors count."""
    try:
        with seeded():
            result = fn(*args, **kwargs)
        torch.xpu.synchronize()
        return result, None
    except Exception as error:  # noqa: BLE001 - any error is compared with the CPU's
        return None, error


def first_line(error):
    text = str(error).strip()
    return text.splitlines()[0] if text else ""


def normalised(error):
    """The first line of an error message, with device names put alike."""
    line = first_line(error)
    line = re.sub(r"\b(xpu|cpu)(:\d+)?\b", "DEV", line, flags=re.IGNORECASE)
    return re.sub(r"\b(XPU|CPU)\w*", "DEV", line)


def tensor_mismatch(actual, expected, comparable=True, on_cpu=False):
    """Why an XPU tensor differs from the CPU's, or None. `on_cpu`: it may be a CPU tensor (the
    call named the CPU, or the tensor is one the operator takes there)."""
    if expected.layout != torch.strided:
        return f"layout {actual.layout}, on the CPU {expected.layout}"
    if not on_cpu and actual.device.type != "xpu" and expected.device.type == "cpu":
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


def mismatch(actual, expected, comparable=True, on_cpu=False):
    """Why an XPU result differs from the CPU's, or None."""
    if structure(actual) != structure(expected):
        return f"result {structure(actual)}, on the CPU {structure(expected)}"
    for a, e in zip(leaves(actual), leaves(expected)):
        if isinstance(e, torch.Tensor):
            why = tensor_mismatch(a, e, comparable, on_cpu)
        elif isinstance(e, (float, complex)) and comparable:
            why = None if a == e or (a != a and e != e) or abs(a - e) <= 1e-5 + 1.3e-6 * abs(e) \
                else f"{a!r}, on the CPU {e!r}"
        else:
            why = None if a == e or not comparable else f"{a!r}, on the CPU {e!r}"
        if why:
            return why
    return None


def as_accurate(actual, expected, reference):
    """Whether each float result of the device is as close to the double-precision `reference`
    as the CPU's (within twice its distance, and the type's absolute tolerance): the device's
    products sum in another order than the CPU's BLAS, so their last bits differ."""
    if reference is None or structure(reference) != structure(expected):
        return False
    for a, e, r in zip(leaves(actual), leaves(expected), leaves(reference)):
        if not isinstance(e, torch.Tensor) or not (e.is_floating_point() or e.is_complex()):
            continue
        if tensor_mismatch(a, e) is None:
            continue
        r = r.detach().resolve_conj().to(torch.complex128 if e.is_complex() else torch.float64)
        xpu_error = (a.detach().cpu().resolve_conj().to(r.dtype) - r).abs().nan_to_num().max()
        cpu_error = (e.detach().resolve_conj().to(r.dtype) - r).abs().nan_to_num().max()
        if not xpu_error <= 2 * cpu_error + 1e-5:
            return False
    return True


def in_double(value):
    """A copy of a CPU sample with float and complex64 tensors (and dtype arguments) widened."""
    wider = {torch.float32: torch.float64, torch.complex64: torch.complex128}
    memo = {}

    def leaf(v, key):
        if isinstance(v, torch.Tensor) and v.dtype in wider:
            if id(v) not in memo:
                with torch.no_grad():
                    memo[id(v)] = v.to(wider[v.dtype]).requires_grad_(v.requires_grad)
            return memo[id(v)]
        return wider.get(v, v) if isinstance(v, torch.dtype) else v

    return rebuilt(value, leaf)


class Report:
    """What a job found: failures, skips with their reasons, and the count of compared calls."""

    def __init__(self):
        self.failures, self.skips, self.checked = [], [], 0

    def fail(self, where, message):
        self.failures.append(f"{where}: {message}")

    def skip(self, where, message):
        self.skips.append(f"{where}: {message}")

    def differ(self, where, why, unsound):
        if unsound:
            self.skip(where, f"{why} -- {unsound}")
        else:
            self.fail(where, why)

    def compare(self, where, cpu, xpu, dtype, comparable=True, unsound=None, model=None,
                double=None, on_cpu=False):
        """Compares an XPU call (result, error) with the CPU's. For half and bfloat16, `model`
        gives the call under DeviceRules: the reference where the CPU has no half kernel, and
        the alternative reference for results that differ from the CPU's. For float32 and
        complex64, `double` gives the call in double precision, for results that differ from
        the CPU's (see as_accurate). `on_cpu`: the call names the CPU as a device. Returns
        whether both gave results."""
        self.checked += 1
        (expected, cpu_error), (actual, xpu_error) = cpu, xpu
        modelled = False
        if cpu_error is not None and dtype == torch.float16 and lacks_half(cpu_error) and model:
            (expected, cpu_error), modelled = model(), True
        if xpu_error is not None and cpu_error is not None:
            if type(xpu_error) is not type(cpu_error):
                self.fail(where, f"raises {type(xpu_error).__name__}: {normalised(xpu_error)}; "
                                 f"the CPU {type(cpu_error).__name__}: {normalised(cpu_error)}")
            elif normalised(xpu_error) != normalised(cpu_error):
                self.fail(where, f"raises '{normalised(xpu_error)}'; the CPU '{normalised(cpu_error)}'")
            return False
        if xpu_error is not None:
            self.fail(where, f"raises on xpu only: {type(xpu_error).__name__}: {first_line(xpu_error)}")
            return False
        if cpu_error is not None:
            self.fail(where, f"returns on xpu where the CPU raises {type(cpu_error).__name__}: "
                             f"{normalised(cpu_error)}")
            return False
        why = mismatch(actual, expected, comparable, on_cpu)
        if why and model and not modelled and dtype in LOW_PRECISION:
            reference, model_error = model()
            if model_error is None and not mismatch(actual, reference, comparable, on_cpu):
                why = None
        if why and double and dtype in (torch.float32, torch.complex64) and \
                structure(actual) == structure(expected):
            reference, double_error = double()
            if double_error is None and as_accurate(actual, expected, reference):
                why = None
        if why:
            self.differ(where, why, unsound)
        return True

    def compare_inputs(self, where, copies, comparable, unsound):
        """The sample's tensors after the call, which an operator may have written."""
        for cpu_t, xpu_t in copies.tensors.values():
            if cpu_t.layout != torch.strided:
                continue
            why = tensor_mismatch(xpu_t, cpu_t, comparable, on_cpu=xpu_t.device == cpu_t.device)
            if why:
                self.differ(where, f"an input after the call: {why}", unsound)
                return

    def result(self):
        return {"failures": self.failures, "skips": self.skips, "checked": self.checked}


# --- the framework's marks ----------------------------------------------------------------------

def decorated(decorator):
    """A fresh test function as the framework's decorator leaves it (some set attributes)."""
    def test():
        pass
    try:
        return decorator(test)
    except Exception:  # noqa: BLE001 - a decorator for test classes only
        return test


def framework_skip(info, tests, dtype):
    """The framework's reason for skipping one of `tests` on the CPU in `dtype` (a skip or an
    expected failure), or None."""
    for decorator in info.decorators:
        if not hasattr(decorator, "is_active") or \
                not any(decorator.is_active(c, t, "cpu", dtype) for c, t in tests):
            continue
        for d in decorator.decorators:
            test = decorated(d)
            if getattr(test, "__unittest_skip__", False):
                return f"the framework skips {decorator.test_name}: {test.__unittest_skip_why__}"
            if getattr(test, "__unittest_expecting_failure__", False):
                return f"the framework expects {decorator.test_name} to fail"
    return None


def not_comparable(info):
    """Whether the framework says the operator's values are not comparable (empty...)."""
    for decorator in info.decorators:
        for d in getattr(decorator, "decorators", []):
            why = str(getattr(decorated(d), "__unittest_skip_why__", ""))
            if "not comparable" in why and "between dtypes" not in why:
                return True
    return False


# --- an OpInfo ----------------------------------------------------------------------------------

def refuses_sparse(error):
    """The device's refusal of sparse layouts, or the framework's of sparse XPU tensors."""
    return any(refusal in str(error) for refusal in (
        "the XPU device holds strided tensors only", "XPU tensors must be strided",
        "with arguments from the 'SparseXPU' backend",
        "Unsupported device type for SparseCsr layout: xpu"))


def op_name(op):
    return op.name + (f".{op.variant_test_name}" if op.variant_test_name else "")


def op_dtypes(op):
    """The five types where the OpInfo takes them on the CPU; half also where it takes it on a
    device only (computed there in single precision)."""
    device = set(op.supported_dtypes("cpu")) | (set(op.dtypesIfCUDA) & {torch.float16})
    return [d for d in DTYPES if d in device]


def first_samples(op, device, dtype, requires_grad):
    samples = []
    for sample in op.sample_inputs(device, dtype, requires_grad=requires_grad):
        samples.append(sample)
        if SAMPLES_PER_DTYPE is not None and len(samples) == SAMPLES_PER_DTYPE:
            break
    return samples


def arguments(sample):
    return [sample.input, list(sample.args), sample.kwargs]


def apply(fn, args):
    return fn(args[0], *args[1], **args[2])


def gradients(outputs, inputs):
    """Of the sum of the outputs that require grad, for each input (None where unused)."""
    tensors = [o for o in leaves(outputs) if isinstance(o, torch.Tensor) and o.requires_grad]
    if not tensors or not inputs:
        return None
    return torch.autograd.grad(tensors, inputs, [torch.ones_like(o) for o in tensors],
                               allow_unused=True)


def run_op(op, progress):
    report = Report()
    if not op_dtypes(op):
        report.skip("all types", "the OpInfo takes none of the five types (an integer or boolean "
                                 "operator)")
    for dtype in op_dtypes(op):
        dname = str(dtype).replace("torch.", "")
        if (op_name(op), dtype) in SKIPS:
            report.skip(dname, SKIPS[op_name(op), dtype])
            continue
        with_grad = (op.supports_autograd and dtype in GRAD_DTYPES
                     and dtype in op.supported_backward_dtypes("cpu"))
        # Without grad first: operators take other paths for inputs that require it
        # (linalg.eigvals computes the eigenvectors then).
        run_samples(op, dtype, False, report, progress)
        if with_grad:
            run_samples(op, dtype, True, report, progress)
    return report


def run_samples(op, dtype, with_grad, report, progress):
    """The samples of `op` in `dtype`, made with requires_grad=`with_grad`; with it, the
    gradients are compared too."""
    dname = str(dtype).replace("torch.", "") + (" with grad" if with_grad else "")
    comparable = not not_comparable(op)
    unsound = framework_skip(op, VALUE_TESTS, dtype)
    unsound_grad = framework_skip(op, GRAD_TESTS, dtype) or unsound
    samples, error = call(first_samples, op, "cpu", dtype, with_grad)
    if error is not None:  # the framework's samples, not the device
        if dtype in op.supported_dtypes("cpu"):
            report.fail(dname, f"the CPU samples cannot be made: {error!r}")
        else:
            report.skip(dname, f"no CPU samples ({type(error).__name__})")
        return
    progress(f"{dname}: making the samples on xpu")
    xpu_samples, error = call(first_samples, op, "xpu", dtype, with_grad)
    if error is not None and not refuses_sparse(error):
        report.fail(dname, f"making the samples on xpu raises {type(error).__name__}: "
                           f"{first_line(error)}")
    for i, sample in enumerate(samples):
        where = f"{dname} sample {i}"
        copies = Copies("xpu")
        xpu_sample = xpu_samples[i] if xpu_samples and i < len(xpu_samples) else None
        sparse = any(isinstance(t, torch.Tensor) and t.layout != torch.strided
                     for t in leaves(arguments(sample)))
        xpu_args, error = call(on_xpu, arguments(sample), xpu_sample and arguments(xpu_sample),
                               copies)
        if error is not None:
            if sparse and refuses_sparse(error):
                report.skip(where, "a sparse layout, which the device refuses")
            else:
                report.fail(where, f"copying the sample to xpu raises {error!r}")
            continue
        # The model runs on a copy made before the CPU call, which may write its arguments.
        model_args = Copies("cpu")(arguments(sample)) if dtype in LOW_PRECISION else None
        progress(where + " on the CPU")
        cpu = call(apply, op, arguments(sample))
        progress(where)
        xpu = call(apply, op, xpu_args)
        if xpu[1] is not None and refuses_sparse(xpu[1]) and (sparse or any(
                isinstance(t, torch.Tensor) and t.layout != torch.strided for t in leaves(cpu[0]))):
            report.skip(where, "a sparse layout, which the device refuses")
            continue

        def model(args=model_args):
            with DeviceRules():
                return call(apply, op, args)

        double_args = in_double(arguments(sample)) if dtype in (torch.float32, torch.complex64) \
            else None
        # CPU results are right where the call names the CPU, or names no XPU tensor or device
        # (a factory without device=).
        on_cpu = any(str(v) == "cpu" for v in leaves(xpu_args) if not isinstance(v, torch.Tensor)) \
            or not any(str(v).startswith("xpu") or isinstance(v, torch.Tensor) and v.is_xpu
                       for v in leaves(xpu_args))
        both = report.compare(where, cpu, xpu, dtype, comparable, unsound,
                              model=model if model_args else None,
                              double=double_args and (lambda: call(apply, op, double_args)),
                              on_cpu=on_cpu)
        if both:
            report.compare_inputs(where, copies, comparable, unsound)
        if not (both and with_grad and comparable):
            continue
        cpu_inputs = [t for t in leaves(arguments(sample))
                      if isinstance(t, torch.Tensor) and t.requires_grad]
        xpu_inputs = [copies.tensor(t) for t in cpu_inputs]
        process = sample.output_process_fn_grad
        cpu_grads = call(lambda: gradients(process(cpu[0]), cpu_inputs))
        progress(where + " gradients")
        xpu_grads = call(lambda: gradients(process(xpu[0]), xpu_inputs))

        def double_grads(args=double_args):
            inputs = [t for t in leaves(args) if isinstance(t, torch.Tensor) and t.requires_grad]
            return call(lambda: gradients(process(apply(op, args)), inputs))

        report.compare(where + " gradients", cpu_grads, xpu_grads, dtype, True, unsound_grad,
                       double=double_args and double_grads)


# --- a module -----------------------------------------------------------------------------------

def run_module(info, progress):
    report = Report()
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
                constructor = module_input.constructor_input
                forward = [list(module_input.forward_input.args), module_input.forward_input.kwargs]
                with seeded():
                    m_cpu = info.module_cls(*constructor.args, **constructor.kwargs)
                m_cpu.to(dtype)
                m_cpu.train(training)
                m_xpu = copy.deepcopy(m_cpu).to("xpu")
                copies = Copies("xpu")
                x_forward = copies(forward)
                progress(where + " on the CPU")
                cpu = call(m_cpu, *forward[0], **forward[1])
                progress(where)
                xpu = call(m_xpu, *x_forward[0], **x_forward[1])
                if not report.compare(where, cpu, xpu, dtype):
                    continue
                for (name, b_cpu), (_, b_xpu) in zip(m_cpu.named_buffers(), m_xpu.named_buffers()):
                    why = tensor_mismatch(b_xpu, b_cpu)
                    if why:
                        report.fail(where, f"buffer {name}: {why}")
                params_cpu = [p for p in m_cpu.parameters() if p.requires_grad]
                if not params_cpu:
                    continue
                params_xpu = [p for p in m_xpu.parameters() if p.requires_grad]
                in_cpu = [t for t in leaves(forward) if isinstance(t, torch.Tensor) and t.requires_grad]
                in_xpu = [copies.tensor(t) for t in in_cpu]
                cpu_grads = call(lambda: gradients(cpu[0], params_cpu + in_cpu))
                progress(where + " gradients")
                xpu_grads = call(lambda: gradients(xpu[0], params_xpu + in_xpu))
                report.compare(where + " gradients", cpu_grads, xpu_grads, dtype)
    return report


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
            run = run_op if job["kind"] == "op" else run_module
            result = run((ops if job["kind"] == "op" else modules)[job["name"]], progress).result()
        except Exception:  # noqa: BLE001 - a fault of the driver fails its case
            result = {"failures": [traceback.format_exc()], "skips": [], "checked": 0}
        results.write(json.dumps(result) + "\n")


if __name__ == "__main__":
    main()
