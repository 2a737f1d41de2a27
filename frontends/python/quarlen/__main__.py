"""python -m quarlen: the quarlen command."""

import sys

from quarlen.cli import main

sys.exit(main())
