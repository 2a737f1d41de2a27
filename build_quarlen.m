function mexfile = build_quarlen (outdir)
%BUILD_QUARLEN  Builds quarlen with this host's own compiler: in MATLAB the
%MEX file, in GNU Octave Octave's own oct-file quarlen.oct.
%
%   build_quarlen            builds into the folder build/mex beside this file
%   build_quarlen (OUTDIR)   builds into OUTDIR
%   MEXFILE = build_quarlen (...) returns the file name of what it built.
%
%   In MATLAB it builds the MEX file with mex and the C++ compiler chosen by
%   mex -setup C++; in GNU Octave it builds the oct-file with mkoctfile, which
%   returns its result without the copy that Octave makes of a MEX file's
%   result. It works on Linux, macOS and Windows, with the flags the results
%   depend on (C++20, no contraction into fused multiply-adds, no fast-math,
%   no -march: the file runs on any processor of its kind, and gives the same
%   bytes on every one). The help text quarlen.m and the sample photograph of
%   its example are copied beside the built file; afterwards
%
%     addpath (OUTDIR)
%     edges = quarlen (imread (which ('quarlen_sample.png')), 3, 40, 100, 10, 1.4, 'ColorOrder', 'rgb');
%
%   Needs a C++20 compiler: g++ 10 or newer or clang 13 or newer on Linux,
%   Apple clang 14 or newer (Xcode 14) on macOS, and on Windows Microsoft
%   Visual C++ 2019 16.11 or newer or MinGW-w64 g++ 10 or newer with the
%   posix thread model (13 or newer with the win32 one). In MATLAB on Linux
%   and with MinGW-w64 the C++ runtime is linked into the MEX file: MATLAB
%   loads its own, older libstdc++ first, and a MinGW-w64 DLL would need
%   MinGW's DLLs beside it.

  root = fileparts (mfilename ('fullpath'));
  if nargin < 1 || isempty (outdir)
    outdir = fullfile (root, 'build', 'mex');
  end
  if ~exist (outdir, 'dir') && ~mkdir (outdir)
    error ('quarlen:build', 'cannot create the folder %s', outdir);
  end

  % Every C++ file of the base, the entry, both schedules, the CPU runtime and the front end (the
  % oct-file in Octave, the MEX file in MATLAB); the CUDA runtime needs nvcc and stays out.
  if exist ('OCTAVE_VERSION', 'builtin')
    frontend = fullfile ('frontends', 'octave');
  else
    frontend = fullfile ('frontends', 'mex');
  end
  sources = {};
  for folder = {'base', 'entry', 'schedules', 'runtime', frontend}
    sources = [sources, cpp_files(fullfile (root, folder{1}), fullfile (root, 'runtime', 'cuda'))];
  end

  if exist ('OCTAVE_VERSION', 'builtin')
    mexfile = build_octave (root, outdir, sources, [gnu_flags() ' -pthread']);
  else
    mexfile = build_matlab (root, outdir, sources);
  end
  copyfile (fullfile (root, 'frontends', 'mex', 'quarlen.m'), fullfile (outdir, 'quarlen.m'));
  copyfile (fullfile (root, 'data', 'coffee.png'), fullfile (outdir, 'quarlen_sample.png'));
  fprintf ('built %s\nadd it to the path with: addpath(''%s'')\n', mexfile, outdir);
end

% The flags of g++ and clang. No -fvisibility=hidden: mex compiles MATLAB's own source of
% mexfilerequiredapiversion with these flags too, and MATLAB refuses a MEX file that does not
% export it.
function flags = gnu_flags ()
  flags = '-std=c++20 -O3 -DNDEBUG -ffp-contract=off -fno-fast-math';
end

function mexfile = build_matlab (root, outdir, sources)
  kind = matlab_compiler ();
  switch kind
    case 'msvc'
      % cl reads COMPFLAGS, not CXXFLAGS. /fp:precise contracts nothing into fused multiply-adds
      % (Visual C++ 2022; 2019 does only for /arch:AVX2, which is not given).
      compile = 'COMPFLAGS=$COMPFLAGS /std:c++20 /O2 /DNDEBUG /fp:precise /EHsc /Zc:__cplusplus /permissive-';
      band = '';
      link = {};
    case 'mingw'
      compile = ['CXXFLAGS=$CXXFLAGS ' gnu_flags()];
      band = [' ' band_flags()];
      % Everything from MinGW-w64 inside the DLL: libstdc++, libgcc and winpthreads.
      link = {'LDFLAGS=$LDFLAGS -static-libgcc -static-libstdc++ -static'};
    case 'mac'
      compile = ['CXXFLAGS=$CXXFLAGS ' gnu_flags()];
      band = [' ' band_flags()];
      link = {};
    otherwise
      compile = ['CXXFLAGS=$CXXFLAGS ' gnu_flags() ' -pthread'];
      band = [' ' band_flags()];
      % MATLAB loads its own libstdc++ before the system's, older than GCC 12's (R2024a's lacks
      % GLIBCXX_3.4.29): the MEX file carries its own.
      link = {'LDFLAGS=$LDFLAGS -pthread -static-libstdc++ -static-libgcc'};
  end
  try
    % The fused band body on its own, with the two flags only it may have (see band_flags).
    band_source = fullfile (root, 'schedules', 'fused', 'simd.cpp');
    mex ('-c', '-outdir', outdir, [compile band], ['-I' root], band_source);
    band_object = fullfile (outdir, ['simd' object_extension()]);
    % libut holds utIsInterruptPending, MATLAB's test for a pending Ctrl-C.
    mex ('-outdir', outdir, '-output', 'quarlen', compile, link{:}, ['-I' root], ...
         sources{~strcmp (sources, band_source)}, band_object, '-lut');
    delete (band_object);
  catch err
    if strcmp (kind, 'mingw')
      error ('quarlen:build', ['%s\nquarlen needs MinGW-w64 g++ 10 or newer with the posix thread model ' ...
             '(g++ -v shows --enable-threads=posix), or g++ 13 or newer: an older g++ with the win32 ' ...
             'thread model has no std::mutex or std::thread.'], err.message);
    end
    rethrow (err);
  end
  mexfile = fullfile (outdir, ['quarlen.' mexext()]);
end

% 'linux', 'mac', 'msvc' or 'mingw': the compiler that mex uses.
function kind = matlab_compiler ()
  if ismac ()
    kind = 'mac';
  elseif ~ispc ()
    kind = 'linux';
  else
    cc = mex.getCompilerConfigurations ('C++', 'Selected');
    if isempty (cc)
      error ('quarlen:build', 'no C++ compiler is chosen for mex: run  mex -setup C++  first');
    end
    if ~isempty (strfind (lower ([cc(1).ShortName ' ' cc(1).Name]), 'mingw'))
      kind = 'mingw';
    else
      kind = 'msvc';
    end
  end
end

function mexfile = build_octave (root, outdir, sources, flags)
  % One object per source, named after its path, in a scratch folder: two sources of the same name
  % in different folders stay apart, and the source tree stays clean.
  objdir = tempname ();
  mkdir (objdir);
  cleanup = onCleanup (@() remove_folder (objdir));
  saved = {getenv('CXXFLAGS'), getenv('LDFLAGS')};
  restore = onCleanup (@() restore_env (saved));
  setenv ('CXXFLAGS', flags);
  setenv ('LDFLAGS', '-pthread');
  objects = cell (size (sources));
  for k = 1:numel (sources)
    relative = strrep (sources{k}(numel (root) + 2:end), filesep (), '_');
    objects{k} = fullfile (objdir, strrep (relative, '.cpp', '.o'));
    printf ('compiling %s\n', sources{k}(numel (root) + 2:end));
    if strcmp (sources{k}, fullfile (root, 'schedules', 'fused', 'simd.cpp'))
      setenv ('CXXFLAGS', [flags ' ' band_flags()]);
    else
      setenv ('CXXFLAGS', flags);
    end
    [output, status] = mkoctfile ('-c', ['-I' root], sources{k}, '-o', objects{k});
    if status ~= 0
      error ('quarlen:build', 'compiling %s failed:\n%s', sources{k}, output);
    end
  end
  mexfile = fullfile (outdir, 'quarlen.oct');
  [output, status] = mkoctfile ('-o', mexfile, objects{:});
  if status ~= 0
    error ('quarlen:build', 'linking %s failed:\n%s', mexfile, output);
  end
end

function flags = band_flags ()
  % The fused band body's selects (its direction codes) vectorise only without floating-point traps,
  % which are never enabled; the flag changes no value.
  flags = '-fno-trapping-math';
end

function ext = object_extension ()
  if ispc ()
    ext = '.obj';
  else
    ext = '.o';
  end
end

function remove_folder (folder)
  confirm_recursive_rmdir (false, 'local');
  rmdir (folder, 's');
end

function restore_env (saved)
  setenv ('CXXFLAGS', saved{1});
  setenv ('LDFLAGS', saved{2});
end

function files = cpp_files (folder, skip)
  files = {};
  if strcmp (folder, skip)
    return;
  end
  entries = dir (folder);
  for k = 1:numel (entries)
    name = entries(k).name;
    if entries(k).isdir
      if ~any (strcmp (name, {'.', '..'}))
        files = [files, cpp_files(fullfile (folder, name), skip)];
      end
    elseif numel (name) > 4 && strcmp (name(end - 3:end), '.cpp')
      files{end + 1} = fullfile (folder, name);
    end
  end
end
