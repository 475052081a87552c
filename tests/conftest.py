"""Hypothesis profiles for the property tests.

* default: a fresh random draw on every run, for local work.
* ci: the same number of cases, derandomised so that a CI run is reproducible.
* sanitize: the ci cases, without the health check on slow data generation, for the
  AddressSanitizer build, where every call is several times slower.

CI runs (``CI`` set in the environment) use ``ci``; select another with
``pytest --hypothesis-profile=NAME``. No example database is written into the
tree; a failing case is printed together with the blob that reproduces it.
"""

import os

from hypothesis import HealthCheck, settings

_common = dict(max_examples=150, deadline=None, database=None, print_blob=True)

settings.register_profile("default", **_common)
settings.register_profile("ci", derandomize=True, **_common)
settings.register_profile("sanitize", derandomize=True,
                          suppress_health_check=[HealthCheck.too_slow], **_common)
settings.load_profile("ci" if os.environ.get("CI") else "default")
