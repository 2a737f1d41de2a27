function mexfile = build_quarlen (outdir)
%BUILD_QUARLEN  Builds the quarlen MEX file with this host's own MEX compiler.
%
%   build_quarlen            builds into the folder build/mex beside this file
%   build_quarlen (OUTDIR)   builds into OUTDIR
%   MEXFILE = build_quarlen (...) returns the file name of the MEX file.
%
%   In MATLAB it runs mex, in GNU Octave mkoctfile --mex, with the flags the
%   results depend on (C++20, no contraction into fused multiply-adds, no
%   fast-math, no -march: the file runs on any processor of its kind). The
%   help text quarlen.m and the sample photograph of its example are copied
%   beside the MEX file; afterwards
%
%     addpath (OUTDIR)
%     edges = quarlen (imread (which ('quarlen_sample.png')), 3, 40, 100, 10, 1.4);
%
%   Needs a C++20 compiler that the mex command uses (g++ 10 or newer, or
%   clang 13 or newer) on Linux.

  root = fileparts (mfilename ('fullpath'));
  if nargin < 1 || isempty (outdir)
    outdir = fullfile (root, 'build', 'mex');
  end
  if ispc ()
    error ('quarlen:build', 'build_quarlen builds on Linux with g++ or clang; this is Windows');
  end
  if ~exist (outdir, 'dir') && ~mkdir (outdir)
    error ('quarlen:build', 'cannot create the folder %s', outdir);
  end

  % Every C++ file of the base, the entry, both schedules, the CPU runtime and the MEX front end;
  % the CUDA runtime needs nvcc and stays out.
  sources = {};
  for folder = {'base', 'entry', 'schedules', 'runtime', fullfile('frontends', 'mex')}
    sources = [sources, cpp_files(fullfile (root, folder{1}), fullfile (root, 'runtime', 'cuda'))];
  end
  flags = '-std=c++20 -O3 -DNDEBUG -ffp-contract=off -fno-fast-math -fvisibility=hidden -fvisibility-inlines-hidden -pthread';

  if exist ('OCTAVE_VERSION', 'builtin')
    mexfile = build_octave (root, outdir, sources, flags);
  else
    % The fused band body on its own, with the two flags only it may have (see band_flags).
    band = fullfile (root, 'schedules', 'fused', 'simd.cpp');
    mex ('-c', '-outdir', outdir, ['CXXFLAGS=$CXXFLAGS ' flags ' ' band_flags()], ['-I' root], band);
    band_object = fullfile (outdir, ['simd' object_extension()]);
    mex ('-outdir', outdir, '-output', 'quarlen', ['CXXFLAGS=$CXXFLAGS ' flags], 'LDFLAGS=$LDFLAGS -pthread', ...
         ['-I' root], sources{~strcmp (sources, band)}, band_object);
    delete (band_object);
    mexfile = fullfile (outdir, ['quarlen.' mexext()]);
  end
  copyfile (fullfile (root, 'frontends', 'mex', 'quarlen.m'), fullfile (outdir, 'quarlen.m'));
  copyfile (fullfile (root, 'data', 'coffee.png'), fullfile (outdir, 'quarlen_sample.png'));
  fprintf ('built %s\nadd it to the path with: addpath(''%s'')\n', mexfile, outdir);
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
    [output, status] = mkoctfile ('--mex', '-c', ['-I' root], sources{k}, '-o', objects{k});
    if status ~= 0
      error ('quarlen:build', 'compiling %s failed:\n%s', sources{k}, output);
    end
  end
  mexfile = fullfile (outdir, ['quarlen.' mexext()]);
  [output, status] = mkoctfile ('--mex', '-o', mexfile, objects{:});
  if status ~= 0
    error ('quarlen:build', 'linking %s failed:\n%s', mexfile, output);
  end
end

function flags = band_flags ()
  % The fused band body's square roots and selects vectorise only without errno and floating-point
  % traps; neither changes a value. Only there: elsewhere the compiler could call a vectorised exp
  % and change the Gaussian taps.
  flags = '-fno-math-errno -fno-trapping-math';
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
