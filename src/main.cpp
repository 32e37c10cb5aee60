#include "common/sanitizers.h"
#include "front/driver.h"

#if defined(__SANITIZE_THREAD__) || BREPL_HAS_FEATURE(thread_sanitizer)
// A run that ends while workers or the closing thread run ends with _exit
// and leaves them unjoined on purpose: one may be inside a file. Not a leak.
extern "C" const char* __tsan_default_options() {
    return "report_thread_leaks=0";
}
#endif

int main(int argc, char* argv[]) {
    return brepl_main(argc, argv);
}
