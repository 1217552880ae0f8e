"""cmake --install puts the module and its stubs into the site folder under
the prefix, and the installed module works from there, also once the whole
prefix has been moved."""
import os
import shutil
import subprocess
import sys
import sysconfig
import tempfile
import unittest

CMAKE = os.environ.get("VO2_CMAKE", "")
BUILD = os.environ.get("VO2_BUILD", "")
SITE = sysconfig.get_path("platlib", vars={"base": "", "platbase": ""}).lstrip("/")


@unittest.skipUnless(CMAKE and BUILD, "VO2_CMAKE and VO2_BUILD not given")
class Installed(unittest.TestCase):
    def test_import_from_the_prefix(self):
        with tempfile.TemporaryDirectory() as scratch:
            prefix = os.path.join(scratch, "prefix")
            subprocess.run([CMAKE, "--install", BUILD, "--prefix", prefix], check=True,
                           stdout=subprocess.DEVNULL)
            moved = os.path.join(scratch, "moved")
            shutil.move(prefix, moved)
            site = os.path.join(moved, SITE)
            self.assertTrue(os.path.exists(os.path.join(site, "vo2.pyi")))
            code = ("import vo2, sys; print(vo2.__file__); "
                    "assert vo2.decompress(vo2.compress(b'installed' * 999)) == b'installed' * 999")
            env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "LD_LIBRARY_PATH")}
            env["PYTHONPATH"] = site
            done = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                                  text=True, check=True)
            self.assertTrue(done.stdout.startswith(site), done.stdout)


if __name__ == "__main__":
    unittest.main()
