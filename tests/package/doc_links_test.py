#!/usr/bin/env python3
"""Every link between the README and the doc/ pages reaches a file that
exists and, when it names a heading (#anchor), a heading of that file, as
a forge makes anchors of headings. Links out of the checkout (http:, https:,
mailto:) are not followed. Every doc/ page is linked from the README.

    doc_links_test.py SOURCE_ROOT
"""
import re
import sys
from pathlib import Path

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")


def anchors(text):
    """The anchors of a Markdown text's headings, outside code blocks."""
    found, fenced = set(), False
    for line in text.split("\n"):
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced and re.match(r"#{1,6} ", line):
            heading = line.lstrip("#").strip().lower().replace("`", "")
            found.add(re.sub(r"[^\w\- ]", "", heading).replace(" ", "-"))
    return found


def links(text):
    """The link targets of a Markdown text, outside code blocks and spans."""
    targets, fenced = [], False
    for line in text.split("\n"):
        if line.startswith("```"):
            fenced = not fenced
        elif not fenced:
            targets += LINK.findall(re.sub(r"`[^`]*`", "", line))
    return targets


def main(root):
    root = Path(root).resolve()
    pages = [root / "README.md"] + sorted((root / "doc").glob("*.md"))
    failures = []
    for page in pages:
        text = page.read_text(encoding="utf-8")
        for target in links(text):
            if re.match(r"[a-z]+:", target):
                continue
            path, _, anchor = target.partition("#")
            file = (page.parent / path).resolve() if path else page
            name = f"{page.relative_to(root)}: {target}"
            if not file.is_file():
                failures.append(f"{name}: no file {path}")
            elif anchor and file.suffix == ".md" and anchor not in anchors(file.read_text(encoding="utf-8")):
                failures.append(f"{name}: no heading #{anchor} in {file.relative_to(root)}")
    readme_targets = {target.partition("#")[0] for target in links(pages[0].read_text(encoding="utf-8"))}
    for page in pages[1:]:
        if f"doc/{page.name}" not in readme_targets:
            failures.append(f"README.md does not link doc/{page.name}")
    for failure in failures:
        print("FAIL:", failure, file=sys.stderr)
    if not failures:
        print(f"the links of {len(pages)} pages reach their files and headings")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))
