/* A stand-in for MATLAB's mex.h, written from the documented C Matrix and MEX API (64-bit sizes,
   separate-complex data): only what the MEX file uses, enough to compile it for another platform
   and link it against the stand-in libraries beside this file, where MATLAB is not installed. */
#ifndef QUARLEN_STANDIN_MEX_H
#define QUARLEN_STANDIN_MEX_H

#include <stddef.h>
#include <stdio.h>

#ifdef __cplusplus
#include <cstdbool>
#define STANDIN_C extern "C"
#else
#include <stdbool.h>
/* In C the same declarations are plain external ones. */
#define STANDIN_C extern
#endif

typedef struct mxArray_tag mxArray;
/* Sizes and indices are size_t, as in the 64-bit-size API. */
typedef size_t mwSize;
typedef size_t mwIndex;
/* mxLogical is the C bool type, from <stdbool.h> in C and <cstdbool> in C++. */
typedef bool mxLogical;
/* The values come from position, starting at 0, so the order of these names fixes the numbers
   compiled into the MEX file. */
typedef enum {
  mxUNKNOWN_CLASS = 0, mxCELL_CLASS, mxSTRUCT_CLASS, mxLOGICAL_CLASS, mxCHAR_CLASS, mxVOID_CLASS,
  mxDOUBLE_CLASS, mxSINGLE_CLASS, mxINT8_CLASS, mxUINT8_CLASS, mxINT16_CLASS, mxUINT16_CLASS,
  mxINT32_CLASS, mxUINT32_CLASS, mxINT64_CLASS, mxUINT64_CLASS, mxFUNCTION_CLASS
} mxClassID;
/* mxREAL is 0 and mxCOMPLEX 1. */
typedef enum { mxREAL, mxCOMPLEX } mxComplexity;

STANDIN_C void mexFunction(int nlhs, mxArray* plhs[], int nrhs, const mxArray* prhs[]);

/* libmx */
STANDIN_C const char* mxGetClassName(const mxArray* a);
STANDIN_C mxClassID mxGetClassID(const mxArray* a);
STANDIN_C bool mxIsNumeric(const mxArray* a);
STANDIN_C bool mxIsLogical(const mxArray* a);
STANDIN_C bool mxIsChar(const mxArray* a);
STANDIN_C bool mxIsComplex(const mxArray* a);
STANDIN_C bool mxIsSparse(const mxArray* a);
STANDIN_C bool mxIsUint8(const mxArray* a);
STANDIN_C bool mxIsDouble(const mxArray* a);
STANDIN_C bool mxIsEmpty(const mxArray* a);
STANDIN_C size_t mxGetNumberOfElements(const mxArray* a);
STANDIN_C double mxGetScalar(const mxArray* a);
STANDIN_C mwSize mxGetNumberOfDimensions(const mxArray* a);
STANDIN_C const mwSize* mxGetDimensions(const mxArray* a);
STANDIN_C size_t mxGetM(const mxArray* a);
STANDIN_C size_t mxGetN(const mxArray* a);
STANDIN_C char* mxArrayToString(const mxArray* a);
/* The memory functions take the same arguments as malloc, calloc and free. */
STANDIN_C void* mxMalloc(size_t bytes);
STANDIN_C void* mxCalloc(size_t count, size_t size);
STANDIN_C void mxFree(void* p);
STANDIN_C void* mxGetData(const mxArray* a);
STANDIN_C mxLogical* mxGetLogicals(const mxArray* a);
/* Creation functions return a new array pointer; the matrix forms take rows m and columns n. */
STANDIN_C mxArray* mxCreateLogicalMatrix(mwSize m, mwSize n);
STANDIN_C mxArray* mxCreateLogicalArray(mwSize ndim, const mwSize* dims);
STANDIN_C mxArray* mxCreateNumericArray(mwSize ndim, const mwSize* dims, mxClassID classid, mxComplexity flag);
STANDIN_C mxArray* mxCreateNumericMatrix(mwSize m, mwSize n, mxClassID classid, mxComplexity flag);
STANDIN_C mxArray* mxCreateDoubleMatrix(mwSize m, mwSize n, mxComplexity flag);
STANDIN_C mxArray* mxCreateUninitNumericArray(size_t ndim, size_t* dims, mxClassID classid, mxComplexity flag);
STANDIN_C mxArray* mxCreateUninitNumericMatrix(size_t m, size_t n, mxClassID classid, mxComplexity flag);
STANDIN_C mxArray* mxCreateCellMatrix(mwSize m, mwSize n);
/* mxSetCell and mxSetField place an existing array into a cell or a struct field at linear index
   i. */
STANDIN_C void mxSetCell(mxArray* a, mwIndex i, mxArray* value);
STANDIN_C mxArray* mxCreateString(const char* text);
STANDIN_C mxArray* mxCreateStructMatrix(mwSize m, mwSize n, int fields, const char** names);
STANDIN_C void mxSetField(mxArray* a, mwIndex i, const char* field, mxArray* value);
STANDIN_C mxArray* mxCreateDoubleScalar(double value);
STANDIN_C mxArray* mxCreateLogicalScalar(bool value);
STANDIN_C void mxDestroyArray(mxArray* a);

/* libmex */
STANDIN_C int mexPrintf(const char* format, ...);
/* Error and warning calls take an identifier plus a printf-style format and arguments. */
STANDIN_C void mexWarnMsgIdAndTxt(const char* id, const char* format, ...);
STANDIN_C void mexErrMsgIdAndTxt(const char* id, const char* format, ...);
STANDIN_C void mexErrMsgTxt(const char* text);
STANDIN_C int mexAtExit(void (*handler)(void));
STANDIN_C void mexLock(void);
STANDIN_C void mexUnlock(void);
STANDIN_C bool mexIsLocked(void);
STANDIN_C int mexCallMATLAB(int nlhs, mxArray* plhs[], int nrhs, mxArray* prhs[], const char* name);
STANDIN_C int mexEvalString(const char* command);

/* As MATLAB's header does, after <stdio.h>: printf writes to the command window. */
#define printf mexPrintf

#endif
