#!/usr/bin/env bash
# kandrelo's benchmark suite: bench/run.py runs it (its cases are in bench/cases.py).
#
#   bash bench/run.sh [--quick] [--case NAME ...] [--publish] [--profile]
#
# See `python3 bench/run.py --help` for the options and the environment it reads.
exec python3 "$(dirname "$0")/run.py" "$@"
