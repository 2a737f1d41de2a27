/* The stand-in libut: MATLAB's test for a pending Ctrl-C. */
#include <stdbool.h>

#if defined(_WIN32)
__declspec(dllexport)
#else
__attribute__((visibility("default")))
#endif
bool utIsInterruptPending(void) { return false; }
