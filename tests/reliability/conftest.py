import os

from hypothesis import HealthCheck, settings

# quick runs with every test run; long is for a soak of the property tests on
# request: HYPOTHESIS_PROFILE=long SANITIZED=0 scripts/test tests/reliability
_common = dict(deadline=None, suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
settings.register_profile("quick", max_examples=300, **_common)
settings.register_profile("long", max_examples=100_000, **_common)
settings.load_profile(os.environ.get("HYPOTHESIS_PROFILE", "quick"))
