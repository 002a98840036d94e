// The executor's thread count: worker threads plus the queue's own thread; one
// fewer than the machine's hardware threads (beyond two) unless HOSTXPU_THREADS
// says otherwise.
#pragma once

namespace hostxpu {
unsigned executor_thread_count();
}
