function post_install (desc)
  % The oct-file reads its help text from quarlen.m beside it, but pkg installs compiled files into
  % a folder of their own. Move the help text beside the oct-file, so that 'help quarlen',
  % 'test quarlen' and 'demo quarlen' find it and the call itself still reaches the oct-file.
  octfile = glob (fullfile (desc.archprefix, '*', 'quarlen.oct'));
  if (isempty (octfile))
    error ('quarlen:install', 'quarlen.oct was not installed under %s', desc.archprefix);
  end
  [status, message] = movefile (fullfile (desc.dir, 'quarlen.m'), fileparts (octfile{1}));
  if (! status)
    error ('quarlen:install', 'could not move quarlen.m beside the oct-file: %s', message);
  end
end
