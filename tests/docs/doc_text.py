"""The commands that the project's documents show a user, read from the documents themselves.

A Markdown document shows a command in a code block (indented, or fenced as ```sh) or in an
inline code span that begins as a command does (COMMAND_START); the Windows manual, plain text,
shows each after a prompt of cmd (`C:\\...>`) or PowerShell (`PS ...>`). A command's lines that
end with a backslash continue on the next. Each is found with its document, its line, the
section it stands in (the heading above it) and its place among the commands there, which is
how the table of what each must do (commands.py) names it.
"""
import os
import re

TOP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")
MARKDOWN = ("README.md", "tests/README.md", "standin/win32/README.md",
            "standin/adapter-sim/README.md", "standin/wine-driver/README.md")
MANUAL = "package/README.txt"
DOCUMENTS = MARKDOWN + (MANUAL,)

# An inline code span that is a command: it starts with a program of the tree or one a user
# types, or with an environment variable set for it.
COMMAND_START = re.compile(r"^(tools/|build/|bench/|cmake |ctest |python3 |gcovr |sha256sum |wine |"
                           r"wineserver |[A-Z_]+=\S* )")
# A placeholder a user replaces (NAME, REGEX, [JOB], COMMAND [ARG...]): such a span is a form,
# not a command.
PLACEHOLDER = re.compile(r"\b(NAME|REGEX|JOB|COMMAND|GROUP|ARG|DIR|CONFIG|N|K/4|FILE)\b|\.\.\.")
_HEADING = re.compile(r"^(#+)\s+(.*)$")
_FENCE = re.compile(r"^\s*```(\w*)\s*$")
_INLINE = re.compile(r"`([^`]+)`")
_PROMPT = re.compile(r"^\s+(?:PS )?[A-Z]:\\[^>]*> (.*)$|^\s+PS> (.*)$")


class Command:
    """One command of a document, or a code block's commands, which run together in order:
    `lines` holds (the document's line, the text) of each, its lines joined where they
    continue; `line` is where it starts, `section` the heading above it, `place` its number
    among the section's commands and blocks (from 1), and `way` "block", "inline" or
    "prompt"."""

    def __init__(self, document, section, way, lines):
        self.document, self.section, self.way, self.lines = document, section, way, lines
        self.line = lines[0][0]
        self.text = "\n".join(text for _, text in lines)
        self.place = None
        self.again = []  # the lines where the document shows it again

    @property
    def where(self):
        return "%s:%d" % (self.document, self.line)

    @property
    def key(self):
        return "%s § %s #%d" % (self.document, self.section, self.place)

    def is_form(self):
        """Whether it holds a placeholder, as a form of a command does."""
        return bool(PLACEHOLDER.search(self.text))


def _joined(lines):
    """[(first line's index, text)] of lines, those that end with a backslash joined to the
    next, blank and comment-only lines left out."""
    joined, current, start = [], None, None
    for index, line in lines:
        if current is None:
            start, current = index, line
        else:
            current += "\n" + line
        if not line.rstrip().endswith("\\"):
            if current.strip() and not current.strip().startswith("#"):
                joined.append((start, current))
            current = None
    if current is not None:
        joined.append((start, current))
    return joined


def _markdown(document, lines):
    found, section, fence, block, previous_blank = [], "(top)", None, [], True

    def end_block():
        if block:
            indent = min(len(l) - len(l.lstrip()) for _, l in block if l.strip())
            joined = _joined([(i, l[indent:]) for i, l in block])
            if joined:
                found.append(Command(document, section, "block", joined))
        block.clear()

    for index, line in enumerate(lines, 1):
        if fence is not None:
            if _FENCE.match(line):
                if fence == "sh":
                    end_block()
                fence = None
            elif fence == "sh":
                block.append((index, line))
            continue
        m = _FENCE.match(line)
        if m:
            end_block()
            fence = m.group(1)
            continue
        if line.startswith("    ") and (block or previous_blank) and line.strip():
            block.append((index, line))
            continue
        if block and not line.strip():
            block.append((index, line))
            continue
        end_block()
        heading = _HEADING.match(line)
        if heading:
            section = heading.group(2).strip()
        previous_blank = not line.strip()
    end_block()
    # Inline spans, which may break across lines, in the text outside the code blocks.
    in_code = {line for c in found for line in range(c.line, c.lines[-1][0] + 1)}
    fence = False
    prose = []
    for index, line in enumerate(lines, 1):
        if _FENCE.match(line):
            fence = not fence
            prose.append("")
        else:
            prose.append("" if fence or index in in_code else line)
    text = "\n".join(prose)
    for m in _INLINE.finditer(text):
        span = " ".join(m.group(1).split())
        # One word names a program or a file; a command has arguments.
        if COMMAND_START.match(span) and len(span.split()) > 1:
            line = text.count("\n", 0, m.start()) + 1
            found.append(Command(document, _section_at(lines, line), "inline", [(line, span)]))
    return found


def _section_at(lines, line):
    section = "(top)"
    fence = False
    for text in lines[:line]:
        if _FENCE.match(text):
            fence = not fence
        m = _HEADING.match(text)
        if m and not fence and not text.startswith("    "):
            section = m.group(2).strip()
    return section


def _manual(document, lines):
    """The commands after a prompt, in the manual's sections (a title underlined by dashes)."""
    found, section = [], "(top)"
    for index, line in enumerate(lines, 1):
        if index < len(lines) and re.fullmatch(r"-{3,}", lines[index].strip()) and line.strip():
            section = line.strip()
        m = _PROMPT.match(line)
        if m:
            found.append(Command(document, section, "prompt", [(index, m.group(1) or m.group(2))]))
    return found


def commands(document, top=TOP):
    """Every command of `document` (a path below `top`), in the document's order, each with
    its place in its section."""
    with open(os.path.join(top, document), encoding="utf-8") as f:
        lines = f.read().splitlines()
    found = _manual(document, lines) if document == MANUAL else _markdown(document, lines)
    found.sort(key=lambda c: c.line)
    # A command shown again is the same command, run once: its first showing stands for all.
    shown, unique = {}, []
    for command in found:
        if command.text in shown:
            shown[command.text].again.append(command.line)
        else:
            shown[command.text] = command
            unique.append(command)
    found = unique
    places = {}
    for command in found:
        places[command.section] = places.get(command.section, 0) + 1
        command.place = places[command.section]
    return found
