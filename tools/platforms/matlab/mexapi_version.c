/* A stand-in for the API-version function that MATLAB's mex compiles into every MEX file from its
   own source, with the same compiler flags as the MEX file's sources: MATLAB reads which API the
   file was built for from it, and refuses a MEX file that does not export it. */
#if defined(_WIN32)
__declspec(dllexport)
#endif
void mexfilerequiredapiversion(unsigned int* builtByRelease, unsigned int* targetApiVersion) {
  *builtByRelease = 0x2018a;
  *targetApiVersion = 0x08000000;
}
