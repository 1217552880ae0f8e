"""Every Python example in docs/python.md runs, each in a fresh folder."""
import os
import re
import tempfile
import unittest

DOC = os.path.join(os.environ.get("VO2_DOCS", os.path.join(os.path.dirname(__file__), "..", "..",
                                                           "docs")), "python.md")


def examples():
    with open(DOC, encoding="utf-8") as f:
        return re.findall(r"^```python\n(.*?)^```$", f.read(), re.S | re.M)


class Examples(unittest.TestCase):
    def test_examples_run(self):
        found = examples()
        self.assertTrue(found, "no examples in " + DOC)
        here = os.getcwd()
        for number, code in enumerate(found, 1):
            with self.subTest(example=number, first_line=code.splitlines()[0]), \
                    tempfile.TemporaryDirectory() as folder:
                os.chdir(folder)
                try:
                    exec(compile(code, "%s, example %d" % (DOC, number), "exec"), {})
                finally:
                    os.chdir(here)


if __name__ == "__main__":
    unittest.main()
