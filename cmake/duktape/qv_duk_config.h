/* Debian's build of duktape as it is, plus an execution time-out check: the
   interpreter calls qv_duk_exec_timeout() with the heap's user data every so
   many instructions, and a true answer makes it throw a RangeError that no
   script can catch for good. This is how a PAC script that loops without
   allocating is stopped at its deadline. Included before duktape.c. */
#define DUK_COMPILING_DUKTAPE /* as duktape.c says before it reads the header */
#include <duk_config.h>

#define DUK_USE_INTERRUPT_COUNTER
#define DUK_USE_EXEC_TIMEOUT_CHECK(udata) qv_duk_exec_timeout(udata)

#if defined(__cplusplus)
extern "C"
#endif
    duk_bool_t
    qv_duk_exec_timeout(void *udata);
