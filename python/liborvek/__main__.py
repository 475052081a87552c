"""``python -m liborvek``: the command line."""

import sys

from liborvek._commands import main

sys.exit(main())
