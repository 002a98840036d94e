"""The device under the framework's own test data: every OpInfo of op_db and every module of
module_db runs its samples on xpu and on the CPU, and the results, errors and gradients must
agree (the rules: framework_samples.py).

The samples run in a pool of worker processes, several cases at once, each case with a time
limit: a worker that crashes (SIGSEGV, SIGFPE, abort) or hangs fails its case, naming the sample
it was running, and is replaced. All selected cases are queued when the first one runs, so the
pool works ahead of the test that waits for its case."""
import collections
import json
import os
import queue
import select
import signal
import subprocess
import sys
import tempfile
import threading
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
WORKER = os.path.join(HERE, "framework_samples.py")
TIME_LIMIT = 240  # seconds for one case; beyond it the case fails as a hang
WORKER_START_LIMIT = 120


def worker_count():
    return max(1, min(8, len(os.sched_getaffinity(0))))


def worker_environment():
    # One kernel thread and one framework thread a worker: the workers share the CPUs.
    return dict(os.environ, HOSTXPU_THREADS="1", OMP_NUM_THREADS="1", PYTHONFAULTHANDLER="1")


def job_names():
    listing = subprocess.run([sys.executable, WORKER, "--list"], capture_output=True, text=True,
                             env=worker_environment(), timeout=WORKER_START_LIMIT)
    if listing.returncode != 0:
        raise RuntimeError(f"listing the framework's test data failed:\n{listing.stderr}")
    return json.loads(listing.stdout)


NAMES = job_names()


class Worker:
    """One worker process; results come on a pipe of their own, its stderr goes to a file."""

    def __init__(self):
        # Appended to by the worker, read from here at offsets of our own.
        descriptor, self.stderr_path = tempfile.mkstemp(prefix="framework_samples_", suffix=".stderr")
        os.close(descriptor)
        read, write = os.pipe()
        with open(self.stderr_path, "ab") as stderr:
            self.process = subprocess.Popen(
                [sys.executable, WORKER, "--results", str(write)], stdin=subprocess.PIPE,
                stdout=subprocess.DEVNULL, stderr=stderr, pass_fds=(write,), text=True,
                env=worker_environment())
        os.close(write)
        self.results = read
        self.buffer = b""

    def stderr_since(self, offset):
        with open(self.stderr_path, "rb") as stderr:
            stderr.seek(offset)
            return stderr.read().decode(errors="replace")[-3000:]

    def run(self, job):
        """The job's result, or a failure naming the crash or hang and where it happened."""
        offset = os.path.getsize(self.stderr_path)
        self.process.stdin.write(json.dumps(job) + "\n")
        self.process.stdin.flush()
        at = "before the first sample"
        deadline = time.monotonic() + TIME_LIMIT
        while True:
            while b"\n" in self.buffer:
                line, self.buffer = self.buffer.split(b"\n", 1)
                message = json.loads(line)
                if "at" in message:
                    at = message["at"]
                else:
                    return message, True
            left = deadline - time.monotonic()
            ready = select.select([self.results], [], [], max(0, left))[0] if left > 0 else []
            if not ready:
                self.process.kill()
                self.process.wait()
                return {"failures": [f"{at}: hangs (no result within {TIME_LIMIT} s)\n"
                                     f"{self.stderr_since(offset)}"], "skips": []}, False
            chunk = os.read(self.results, 65536)
            if not chunk:
                status = self.process.wait()
                how = (f"signal {signal.Signals(-status).name}" if status < 0 else f"exit status {status}")
                return {"failures": [f"{at}: the worker process died ({how})\n"
                                     f"{self.stderr_since(offset)}"], "skips": []}, False
            self.buffer += chunk

    def close(self):
        if self.process.poll() is None:
            self.process.stdin.close()
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        os.close(self.results)
        os.unlink(self.stderr_path)


class Pool:
    def __init__(self, jobs):
        self.jobs = queue.Queue()
        self.results = {}
        self.done = collections.defaultdict(threading.Event)
        for job in jobs:
            self.jobs.put(job)
        self.threads = [threading.Thread(target=self.serve, daemon=True) for _ in range(worker_count())]
        for thread in self.threads:
            thread.start()

    def serve(self):
        worker = None
        while True:
            try:
                job = self.jobs.get_nowait()
            except queue.Empty:
                break
            if worker is None:
                worker = Worker()
            result, alive = worker.run(job)
            if not alive:
                worker.close()
                worker = None
            key = (job["kind"], job["name"])
            self.results[key] = result
            self.done[key].set()
        if worker is not None:
            worker.close()

    def result(self, kind, name):
        self.done[(kind, name)].wait()
        return self.results[(kind, name)]


@pytest.fixture(scope="module")
def pool(request):
    # The cases of this module that the session runs, in their order.
    jobs = [{"kind": item.callspec.params["kind"], "name": item.callspec.params["name"]}
            for item in request.session.items
            if item.module is request.module and hasattr(item, "callspec")]
    return Pool(jobs)


CASES = [pytest.param("op", name, id=f"op-{name}") for name in NAMES["op"]] + \
        [pytest.param("module", name, id=f"module-{name}") for name in NAMES["module"]]


@pytest.mark.parametrize("kind,name", CASES)
def test_framework_samples_on_xpu_as_on_the_cpu(pool, kind, name):
    result = pool.result(kind, name)
    assert not result["failures"], "\n".join(result["failures"])
    if not result.get("checked"):
        pytest.skip("; ".join(result["skips"]) or "no sample on the CPU")
