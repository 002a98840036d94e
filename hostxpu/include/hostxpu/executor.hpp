// The executor's thread count: worker threads plus the queue's own thread,
// the machine's hardware threads unless HOSTXPU_THREADS says otherwise.
#pragma once

namespace hostxpu {
unsigned executor_thread_count();
}
