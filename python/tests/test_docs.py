"""Every Python example in docs/python.md runs, each in a fresh folder; the
type stubs and docstrings cover the module's public names."""
import ast
import os
import re
import tempfile
import unittest

import vo2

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


STUBS = os.path.join(os.path.dirname(vo2.__file__), "vo2.pyi")


def public(names):
    return {n for n in names if not n.startswith("_")}


class Stubs(unittest.TestCase):
    def test_stubs_name_what_the_module_has(self):
        with open(STUBS, encoding="utf-8") as f:
            tree = ast.parse(f.read())
        top = {}
        for node in tree.body:
            if isinstance(node, (ast.FunctionDef, ast.ClassDef)):
                top[node.name] = node
            elif isinstance(node, ast.AnnAssign):
                top[node.target.id] = node
        module_names = public(n for n in dir(vo2) if getattr(vo2, n).__class__.__name__ != "module")
        self.assertEqual(public(top), module_names)
        for name, node in top.items():
            if isinstance(node, ast.ClassDef) and name != "error":
                with self.subTest(name):
                    stubbed = public(n.name for n in node.body if isinstance(n, ast.FunctionDef))
                    own = public(vars(getattr(vo2, name)))
                    self.assertLessEqual(own, stubbed | {"__init__"})

    def test_docstrings(self):
        for name in public(dir(vo2)):
            value = getattr(vo2, name)
            if callable(value):
                with self.subTest(name):
                    self.assertTrue(value.__doc__)
                    for member, attr in vars(value).items() if isinstance(value, type) else ():
                        if not member.startswith("_") and callable(attr):
                            self.assertTrue(attr.__doc__, member)


if __name__ == "__main__":
    unittest.main()
