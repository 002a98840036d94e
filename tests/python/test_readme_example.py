"""The README's example is examples/readme_example.py, which the test command runs as the README
says; a README that showed other code would go untested."""
import pathlib
import re

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_the_readme_shows_the_example_that_is_run():
    blocks = re.findall(r"^```python\n(.*?)^```$", (ROOT / "README.md").read_text(), re.S | re.M)
    assert blocks == [(ROOT / "examples" / "readme_example.py").read_text()]
