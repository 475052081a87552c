"""``python -m liborvek``: the command line."""

import sys

from liborvek.cli.main import main

sys.exit(main())
