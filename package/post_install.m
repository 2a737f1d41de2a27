function post_install (desc)
  % Octave takes the help text of a MEX file from the .m file of the same name in the same folder,
  % but pkg installs compiled files into a folder of their own. Move the help text beside the MEX
  % file, so that 'help quarlen', 'test quarlen' and 'demo quarlen' find it and the call itself
  % still reaches the MEX file.
  mexfile = glob (fullfile (desc.archprefix, '*', ['quarlen.' mexext()]));
  if (isempty (mexfile))
    error ('quarlen:install', 'quarlen.%s was not installed under %s', mexext (), desc.archprefix);
  end
  [status, message] = movefile (fullfile (desc.dir, 'quarlen.m'), fileparts (mexfile{1}));
  if (! status)
    error ('quarlen:install', 'could not move quarlen.m beside the MEX file: %s', message);
  end
end
