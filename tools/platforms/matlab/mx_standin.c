/* Bodies for the stand-in libmx: they only have to exist for the MEX file to link. */
#include "mex.h"
#undef printf

#if defined(_WIN32)
#define STANDIN_EXPORT __declspec(dllexport)
#else
/* Default visibility survives a build that makes hidden visibility the default. */
#define STANDIN_EXPORT __attribute__((visibility("default")))
#endif

/* Queries answer as for an array of nothing: a null class name, the unknown class, and false for
   each type test. */
STANDIN_EXPORT const char* mxGetClassName(const mxArray* a) { (void)a; return 0; }
STANDIN_EXPORT mxClassID mxGetClassID(const mxArray* a) { (void)a; return mxUNKNOWN_CLASS; }
STANDIN_EXPORT bool mxIsNumeric(const mxArray* a) { (void)a; return 0; }
STANDIN_EXPORT bool mxIsLogical(const mxArray* a) { (void)a; return 0; }
STANDIN_EXPORT bool mxIsChar(const mxArray* a) { (void)a; return 0; }
STANDIN_EXPORT bool mxIsComplex(const mxArray* a) { (void)a; return 0; }
STANDIN_EXPORT bool mxIsSparse(const mxArray* a) { (void)a; return 0; }
STANDIN_EXPORT bool mxIsUint8(const mxArray* a) { (void)a; return 0; }
STANDIN_EXPORT bool mxIsDouble(const mxArray* a) { (void)a; return 0; }
STANDIN_EXPORT bool mxIsEmpty(const mxArray* a) { (void)a; return 0; }
/* Each size query gives 0 and mxGetDimensions a null pointer, consistent with zero dimensions. */
STANDIN_EXPORT size_t mxGetNumberOfElements(const mxArray* a) { (void)a; return 0; }
/* mxGetScalar returns 0.0 whatever it is given. */
STANDIN_EXPORT double mxGetScalar(const mxArray* a) { (void)a; return 0; }
STANDIN_EXPORT mwSize mxGetNumberOfDimensions(const mxArray* a) { (void)a; return 0; }
STANDIN_EXPORT const mwSize* mxGetDimensions(const mxArray* a) { (void)a; return 0; }
STANDIN_EXPORT size_t mxGetM(const mxArray* a) { (void)a; return 0; }
STANDIN_EXPORT size_t mxGetN(const mxArray* a) { (void)a; return 0; }
STANDIN_EXPORT char* mxArrayToString(const mxArray* a) { (void)a; return 0; }
/* Both allocators return a null pointer and mxFree accepts anything, so no memory is handed out or
   released. */
STANDIN_EXPORT void* mxMalloc(size_t bytes) { (void)bytes; return 0; }
STANDIN_EXPORT void* mxCalloc(size_t count, size_t size) { (void)count; (void)size; return 0; }
STANDIN_EXPORT void mxFree(void* p) { (void)p; }
/* Data accessors return null pointers. */
STANDIN_EXPORT void* mxGetData(const mxArray* a) { (void)a; return 0; }
STANDIN_EXPORT mxLogical* mxGetLogicals(const mxArray* a) { (void)a; return 0; }
/* Each creation function returns a null pointer regardless of the requested size or class. */
STANDIN_EXPORT mxArray* mxCreateLogicalMatrix(mwSize m, mwSize n) { (void)m; (void)n; return 0; }
STANDIN_EXPORT mxArray* mxCreateLogicalArray(mwSize ndim, const mwSize* dims) { (void)ndim; (void)dims; return 0; }
/* The parameter lists match the header's declarations exactly, as each definition must. */
STANDIN_EXPORT mxArray* mxCreateNumericArray(mwSize ndim, const mwSize* dims, mxClassID classid, mxComplexity flag) { (void)ndim; (void)dims; (void)classid; (void)flag; return 0; }
STANDIN_EXPORT mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID classid, mxComplexity flag) { (void)m; (void)n; (void)classid; (void)flag; return 0; }
STANDIN_EXPORT mxArray* mxCreateUninitNumericArray(size_t ndim, size_t* dims, mxClassID classid, mxComplexity flag) { (void)ndim; (void)dims; (void)classid; (void)flag; return 0; }
STANDIN_EXPORT mxArray* mxCreateUninitNumericMatrix(size_t m, size_t n, mxClassID classid, mxComplexity flag) { (void)m; (void)n; (void)classid; (void)flag; return 0; }
STANDIN_EXPORT mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity flag) { (void)m; (void)n; (void)flag; return 0; }
STANDIN_EXPORT mxArray* mxCreateCellMatrix(mwSize m, mwSize n) { (void)m; (void)n; return 0; }
/* The setters discard both the container and the value. */
STANDIN_EXPORT void mxSetCell(mxArray* a, mwIndex i, mxArray* value) { (void)a; (void)i; (void)value; }
/* mxCreateString ignores the text and returns null like the other creators. */
STANDIN_EXPORT mxArray* mxCreateString(const char* text) { (void)text; return 0; }
STANDIN_EXPORT mxArray* mxCreateStructMatrix(mwSize m, mwSize n, int fields, const char** names) { (void)m; (void)n; (void)fields; (void)names; return 0; }
STANDIN_EXPORT void mxSetField(mxArray* a, mwIndex i, const char* field, mxArray* value) { (void)a; (void)i; (void)field; (void)value; }
/* The scalar constructors likewise return null. */
STANDIN_EXPORT mxArray* mxCreateDoubleScalar(double value) { (void)value; return 0; }
STANDIN_EXPORT mxArray* mxCreateLogicalScalar(bool value) { (void)value; return 0; }
/* Destroying does nothing, which matches creation never producing an array. */
STANDIN_EXPORT void mxDestroyArray(mxArray* a) { (void)a; }
