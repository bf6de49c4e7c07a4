"""Runs the local gateway: /usr/bin/python3 -m testgw [options]."""

import sys

from testgw.gateway import main

sys.exit(main())
