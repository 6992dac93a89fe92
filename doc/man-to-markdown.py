#!/usr/bin/env python3
"""Writes a manual page as a Markdown page, so that the two never differ:
the page in doc/ is made from the man page's source, not kept beside it.

    man-to-markdown.py PAGE.in [OUT.md]     (standard output without OUT.md)
    man-to-markdown.py --check PAGE.in OUT.md   (exit 1 when OUT.md is not what PAGE.in makes)

It reads the subset of the man macros that varno's pages use (.TH, .SH,
.SS, .TP, .IP, .PP, .br, .nf/.fi, .RS/.RE, the font macros .B .I .BR .RB
.BI .IB .IR .RI and the escapes \\f, \\-, \\e, \\&, \\(dq) and refuses
anything else, so that a new macro in the page is noticed here rather
than lost from the Markdown. @NAME@ placeholders stay as they are, apart
from @PROJECT_VERSION@, which the page names as "this release".
"""
import re
import sys

FONT_MACROS = {"B": "BB", "I": "II", "BR": "BR", "RB": "RB", "BI": "BI", "IB": "IB", "IR": "IR", "RI": "RI"}


def arguments(text):
    """A macro line's arguments, as roff splits them: by spaces, "..." kept whole."""
    words, word, quoted, i = [], "", False, 0
    while i < len(text):
        c = text[i]
        if quoted:
            if c == '"' and text[i + 1 : i + 2] == '"':
                word += '"'
                i += 1
            elif c == '"':
                quoted = False
            else:
                word += c
        elif c == '"':
            quoted = True
        elif c == " ":
            if word:
                words.append(word)
            word = ""
        else:
            word += c
        i += 1
    if word or quoted:
        words.append(word)
    return words


def markdown_text(text, code=False):
    """Roff text with \\f font changes as Markdown (or as plain text in a code block)."""
    text = text.replace("\\(dq", '"').replace("\\-", "-").replace("\\&", "").replace("\\e", "\x00")
    text = text.replace("@PROJECT_VERSION@", "this release")
    out, font, parts = [], "R", re.split(r"(\\f[BIRP])", text)
    previous = "R"
    for part in parts:
        if re.fullmatch(r"\\f[BIRP]", part):
            new = part[2]
            if new == "P":
                new = previous
            previous, font = font, new
            continue
        if "\\" in part.replace("\x00", ""):
            raise SystemExit(f"man-to-markdown: an escape it does not know in {text!r}")
        part = part.replace("\x00", "\\")
        if code or not part:
            out.append(part)
            continue
        if font == "B":
            # Bold is what is typed, as code: no escapes inside it.
            if "`" in part:
                raise SystemExit(f"man-to-markdown: a backquote in bold text {text!r}")
            out.append(_wrap(part, "`"))
            continue
        part = re.sub(r"([*`\\\[\]])", r"\\\1", part)
        if font == "I":
            out.append(_wrap(part, "*"))
        else:
            out.append(part)
    return "".join(out)


def _wrap(part, mark):
    # Markdown's emphasis may not begin or end inside spaces.
    stripped = part.strip(" ")
    if not stripped:
        return part
    lead = part[: len(part) - len(part.lstrip(" "))]
    trail = part[len(part.rstrip(" ")) :]
    return f"{lead}{mark}{stripped}{mark}{trail}"


def font_macro(name, words):
    """A font macro's arguments as one roff text, fonts alternating."""
    fonts = FONT_MACROS[name]
    if name in ("B", "I"):
        return f"\\f{fonts[0]}" + " ".join(words) + "\\fR"
    return "".join(f"\\f{fonts[i % 2]}{word}" for i, word in enumerate(words)) + "\\fR"


class Page:
    def __init__(self):
        self.out = []  # finished Markdown lines
        self.text = []  # the roff text of the paragraph being read
        self.kind = "paragraph"  # paragraph, tag (a .TP's tag line), item, synopsis
        self.in_item = False  # the paragraph belongs to a list item
        self.code = None  # the lines of a .nf block

    def flush(self):
        if not self.text:
            return
        text = " ".join(self.text).strip()
        self.text = []
        if self.kind == "tag":
            self.out += ["", "- " + markdown_text(text)]
            self.kind = "item"
            self.in_item = True
            return
        body = markdown_text(text)
        if self.kind == "synopsis":
            self.out += ["", "- " + body]
        elif self.in_item:
            self.out += ["", "  " + body]
        else:
            self.out += ["", body]

    def blank(self):
        self.flush()
        self.in_item = False
        self.kind = "paragraph"


def convert(source):
    page = Page()
    title = None
    lines = source.split("\n")
    for number, line in enumerate(lines, 1):
        if page.code is not None:
            if line == ".fi":
                indent = "  " if page.in_item else ""
                page.out += ["", indent + "```"] + [indent + markdown_text(l, code=True) for l in page.code]
                page.out.append(indent + "```")
                page.code = None
            elif line.startswith(".") and not line.startswith(".\\\""):
                raise SystemExit(f"man-to-markdown: line {number}: {line!r} inside .nf")
            else:
                page.code.append(line)
            continue
        if line.startswith('.\\"') or line == ".":
            continue
        if not line.startswith("."):
            page.text.append(line)
            if page.kind == "tag":
                page.flush()
            continue
        name, _, rest = line[1:].partition(" ")
        words = arguments(rest)
        if name == "TH":
            title = f"{words[0].lower()}({words[1]})"
            page.out.append(f"# {title}")
            page.out += ["", f"*The manual page, made from `doc/{title.split('(')[0]}.{words[1]}.in`"
                         " by `doc/man-to-markdown.py`: edit that file, not this one.*"]
        elif name == "SH" or name == "SS":
            page.blank()
            heading = " ".join(words)
            page.out += ["", ("## " if name == "SH" else "### ") + heading[:1] + heading[1:].lower()]
            page.kind = "synopsis" if heading == "SYNOPSIS" else "paragraph"
        elif name in ("PP", "P", "LP"):
            page.blank()
        elif name == "TP":
            page.flush()
            page.kind = "tag"
        elif name == "IP":
            if words:
                raise SystemExit(f"man-to-markdown: line {number}: .IP with a tag")
            page.flush()
            page.kind = "item" if page.in_item else "paragraph"
        elif name == "br":
            page.flush()
        elif name == "nf":
            page.flush()
            page.code = []
        elif name in ("RS", "RE"):
            page.flush()
        elif name in FONT_MACROS:
            page.text.append(font_macro(name, words))
            if page.kind == "tag":
                page.flush()
        else:
            raise SystemExit(f"man-to-markdown: line {number}: the macro .{name} is not known here")
    page.flush()
    if title is None:
        raise SystemExit("man-to-markdown: no .TH line")
    return "\n".join(page.out).strip("\n") + "\n"


def main(argv):
    if len(argv) == 4 and argv[1] == "--check":
        with open(argv[2], encoding="utf-8") as source:
            markdown = convert(source.read())
        with open(argv[3], encoding="utf-8") as page:
            if page.read() != markdown:
                raise SystemExit(f"{argv[3]} is not what {argv[2]} makes: run doc/man-to-markdown.py {argv[2]} {argv[3]}")
        return
    if len(argv) not in (2, 3):
        raise SystemExit(__doc__)
    with open(argv[1], encoding="utf-8") as source:
        markdown = convert(source.read())
    if len(argv) == 3:
        with open(argv[2], "w", encoding="utf-8") as out:
            out.write(markdown)
    else:
        sys.stdout.write(markdown)


if __name__ == "__main__":
    main(sys.argv)
