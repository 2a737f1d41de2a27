/* Bodies for the stand-in libmex: they only have to exist for the MEX file to link. */
#include "mex.h"
#undef printf

#if defined(_WIN32)
/* On Windows a DLL exports only symbols marked this way, and the MEX file needs each of these. */
#define STANDIN_EXPORT __declspec(dllexport)
#else
/* Default visibility keeps the symbols exported even when the library is built with hidden
   visibility. */
#define STANDIN_EXPORT __attribute__((visibility("default")))
#endif

/* Each body ignores its arguments and returns 0 where a value is needed, so nothing is printed,
   registered or evaluated. */
STANDIN_EXPORT int mexPrintf(const char* format, ...) { (void)format; return 0; }
STANDIN_EXPORT void mexWarnMsgIdAndTxt(const char* id, const char* format, ...) { (void)id; (void)format; }
STANDIN_EXPORT void mexErrMsgIdAndTxt(const char* id, const char* format, ...) { (void)id; (void)format; }
STANDIN_EXPORT void mexErrMsgTxt(const char* text) { (void)text; }
STANDIN_EXPORT int mexAtExit(void (*handler)(void)) { (void)handler; return 0; }
STANDIN_EXPORT void mexLock(void) {}
STANDIN_EXPORT void mexUnlock(void) {}
STANDIN_EXPORT bool mexIsLocked(void) { return 0; }
STANDIN_EXPORT int mexCallMATLAB(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[], const char* name) { (void)nlhs; (void)plhs; (void)nrhs; (void)prhs; (void)name; return 0; }
STANDIN_EXPORT int mexEvalString(const char* command) { (void)command; return 0; }
