// The executor's thread count: worker threads plus the queue's own thread; one
// fewer than the machine's hardware threads (beyond two) unless HOSTXPU_THREADS
// says otherwise, and never more than the machine's limits can hold.
#pragma once

namespace hostxpu {
unsigned executor_thread_count();
}
