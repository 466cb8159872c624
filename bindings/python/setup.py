"""The wheel's platform tag, and the project's address.

The package is pure Python, but a wheel carries one architecture's DLLs, so
it is tagged py3-none-<platform> (win32 or win_amd64) when TAVRO_WHEEL_PLATFORM
names the platform; without it the wheel is py3-none-any and carries none.
"""

import os

from setuptools import setup
from wheel.bdist_wheel import bdist_wheel

PLATFORM = os.environ.get("TAVRO_WHEEL_PLATFORM")


class PlatformWheel(bdist_wheel):  # type: ignore[misc]
    def get_tag(self):  # type: ignore[no-untyped-def]
        if PLATFORM:
            return "py3", "none", PLATFORM
        return super().get_tag()


# The project's address, the one setting of both packages' (make dist passes
# it on); without it the metadata names none rather than a made-up one.
URL = os.environ.get("TAVRO_PROJECT_URL")
URLS = {"Homepage": URL} if URL else {}

setup(cmdclass={"bdist_wheel": PlatformWheel}, project_urls=URLS)
