"""The README's Python example, run as it is written, from the checkout."""
import os
import subprocess
import sys
import unittest

SOURCE = os.environ["QX2BMP_SOURCE_DIR"]


def python_block(text, heading):
    """The first Python block after `heading`."""
    text = text[text.index(heading):]
    start = text.index("```python\n") + len("```python\n")
    return text[start:text.index("```", start)]


class Readme(unittest.TestCase):
    def test_the_example_prints_what_it_reads(self):
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as readme:
            example = python_block(readme.read(), "## Python")
        run = subprocess.run([sys.executable, "-c", example], cwd=SOURCE, capture_output=True,
                             text=True, check=False)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.assertEqual(run.stdout, "(200, 320, 4) uint8 256 200 RLE8 ok\n")


if __name__ == "__main__":
    unittest.main()
