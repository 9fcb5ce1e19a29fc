#!/usr/bin/env python3
"""Every command the documents show a user, run as written: doc_text finds them in the documents,
commands.TABLE says what each must do, by its place.

    doc_commands.py --list          every command: where, its place, and whether it runs
    doc_commands.py --skips         the commands that cannot run here (where each is)
    doc_commands.py --skip WHERE    the skip line of one of them (a test of its own)
    doc_commands.py --tree TREE     runs the tree's commands in a fresh copy of the sources

A tree's commands run in one shell, in the documents' order, as a user types them into one
terminal: in a copy of the source tree (its git checkout's files, as a clone has them, with the
changes not yet committed), with a private HOME (so ~/.local is the install prefix) and no
PYTHONPATH, the compiles through the machine's ccache. A command that fails, or prints or leaves
other than its entry says, fails, naming its document and line. Before anything runs, every
command must have an entry and every entry a command, starting as its entry says.
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile

from harness import entry
from harness.entry import NotAvailable, SKIP_KINDS, SetupFailed
from harness.programs import environment
from harness.timeouts import DOC_COMMANDS
from zynrun.wine import end_prefix, require_wine

import commands as table
import doc_text

ENTRY_KEYS = {"program", "run", "status", "prints", "leaves", "same", "needs", "skip", "optional",
              "text", "workflow", "cmd"}
WAYS = ("run", "skip", "text")
MARK = "@@zyn-doc-command"
FILE_MARK = "@@zyn-doc-file"
PRESETS = os.path.join(doc_text.TOP, "CMakePresets.json")
# The Windows manual's prompts: the folder each command runs in, in the manual's prefix.
PROMPT_FOLDER = re.compile(r"^\s+(?:PS )?([A-Z]:\\[^>]*)> ")


def every_command():
    return [c for document in doc_text.DOCUMENTS for c in doc_text.commands(document)]


def checked_table(found):
    """[(command, entry)] for every command, or ValueError naming what does not fit: a command
    without an entry, an entry without a command, a key or a skip kind unknown, a program other
    than the command's."""
    problems, paired = [], []
    entries = dict(table.TABLE)
    for command in found:
        promise = entries.pop(command.key, None)
        if promise is None and command.is_form():
            # A form of a command (NAME, [JOB]): what a user fills in is no command to run.
            paired.append((command, {"program": None, "text": "a form, with placeholders"}))
            continue
        if promise is None:
            problems.append("%s: no entry in tests/docs/commands.py for %s (%r)"
                            % (command.where, command.key, command.text[:60]))
            continue
        unknown = set(promise) - ENTRY_KEYS
        ways = [way for way in WAYS if way in promise and not (way == "skip" and "run" in promise)]
        first = command.text.split()[0] if command.text.split() else ""
        if unknown:
            problems.append("%s: unknown keys %s" % (command.key, sorted(unknown)))
        elif len(ways) != 1:
            problems.append("%s: not one of %s: %s" % (command.key, WAYS, ways))
        elif first != promise["program"]:
            problems.append("%s: %s starts with %r, where its entry wants %r (a command added or "
                            "moved? the entries go by place)" % (command.where, command.key,
                                                                first, promise["program"]))
        elif "run" in promise and promise["run"] not in table.TREES:
            problems.append("%s: no tree %r" % (command.key, promise["run"]))
        else:
            skips = promise.get("skip")
            for kind, _ in ([skips] if "run" not in promise and skips else
                            (skips or {}).values()):
                if kind not in SKIP_KINDS:
                    problems.append("%s: no skip kind %r" % (command.key, kind))
            for need in promise.get("needs", ()):
                if need not in table.NEEDS:
                    problems.append("%s: nothing %r to make first" % (command.key, need))
            paired.append((command, promise))
    problems += ["tests/docs/commands.py: %s names no command of the documents" % key
                 for key in entries]
    if problems:
        raise ValueError("\n  ".join(problems))
    return paired


def skipped_parts(command, promise):
    """[(where, kind, why)] of what of `command` does not run here."""
    if "run" not in promise:
        return [(command.where, *promise["skip"])] if "skip" in promise else []
    return [("%s:%d" % (command.document, command.lines[number - 1][0]), kind, why)
            for number, (kind, why) in sorted(promise.get("skip", {}).items())]


def every_skip(paired):
    """[(where, kind, why)] of every command that does not run here, each `where` once: a
    second command on one line is "DOC:LINE (2)"."""
    skips, seen = [], {}
    for command, promise in paired:
        for where, kind, why in skipped_parts(command, promise):
            seen[where] = seen.get(where, 0) + 1
            skips.append((where if seen[where] == 1 else "%s (%d)" % (where, seen[where]),
                          kind, why))
    return skips


def workflow_problems(paired):
    """A skip that says the test command runs a workflow must name one it runs."""
    import json
    with open(PRESETS) as f:
        workflows = {w["name"] for w in json.load(f)["workflowPresets"]}
    problems = []
    for command, promise in paired:
        name = promise.get("workflow")
        if name is not None and ("--preset %s" % name not in command.text or name not in workflows):
            problems.append("%s: %r is no run of the workflow %s of CMakePresets.json"
                            % (command.where, command.text, name))
    return problems


# ----- a tree's run

def fresh_tree(folder):
    """A copy of the sources in `folder`: a git checkout's files, committed or not, as a clone
    would have them with the changes made; else every file but the build folder's."""
    listed = subprocess.run(["git", "-C", doc_text.TOP, "ls-files", "-z", "--cached", "--others",
                             "--exclude-standard"], capture_output=True)
    tree = os.path.join(folder, "tree")
    if listed.returncode != 0:
        shutil.copytree(doc_text.TOP, tree, symlinks=True,
                        ignore=lambda d, names: ["build"] if os.path.samefile(d, doc_text.TOP) else [])
        return tree
    for path in filter(None, listed.stdout.decode().split("\0")):
        source = os.path.join(doc_text.TOP, path)
        if not os.path.lexists(source):
            continue  # deleted, not yet committed
        os.makedirs(os.path.dirname(os.path.join(tree, path)), exist_ok=True)
        shutil.copy2(source, os.path.join(tree, path), follow_symlinks=False)
    return tree


def user_environment(tree, home):
    """A user's shell in `tree`: a private HOME, no PYTHONPATH, the compiles through this
    machine's ccache (found before HOME changes), a pyenv's shims still finding their root."""
    env = dict(os.environ, HOME=home)
    # The harness's run, too: a user's leftovers check is of the user's own run.
    for name in ("PYTHONPATH", "ZYN_WINE_SESSION_PARENT", "WINEPREFIX", "XDG_RUNTIME_DIR",
                 "ZYN_HARNESS_RUN", "ZYN_WINE_TEMPLATES", "CTEST_PARALLEL_LEVEL"):
        env.pop(name, None)
    if shutil.which("ccache"):
        cache = subprocess.run(["ccache", "-k", "cache_dir"], capture_output=True, text=True)
        env.update(CMAKE_CXX_COMPILER_LAUNCHER="ccache", CCACHE_BASEDIR=tree,
                   CCACHE_NOHASHDIR="1", CCACHE_DIR=cache.stdout.strip())
    real_pyenv = os.path.join(os.path.expanduser("~"), ".pyenv")
    if "PYENV_ROOT" not in env and os.path.isdir(real_pyenv):
        env["PYENV_ROOT"] = real_pyenv
    return environment(env)


def shell_lines(command, promise, number, before=None):
    """The shell's lines for one command (or block) and the ids of its parts: each part is
    followed by a line with MARK, its id and its status."""
    lines, ids = [], []
    skips = promise.get("skip", {}) if "run" in promise else {}
    parts = command.lines
    for index, (line, text) in enumerate(parts, 1):
        part = "%d.%d" % (number, index)
        if index in skips:
            continue
        if promise.get("optional"):
            text = re.sub(r"\s*\[[^\]]*\]", "", text)
        if command.way == "prompt":
            text = manual_command(command, text, part,
                                  before if promise.get("cmd") == "after-the-one-before" else None)
        lines.append(text)
        lines.append("printf '\\n%s %s %%d\\n' $?" % (MARK, part))
        ids.append((part, line))
    # What it leaves, as it is right after it (a later command may change it).
    for path in promise.get("leaves", {}):
        shown = '"$HOME"/%s' % shlex.quote(path[2:]) if path.startswith("~/") else \
            '"$ZYN_DOC_TREE"/%s' % shlex.quote(path)
        lines.append("printf '%s %%s %%s\\n' \"$(stat -c %%s %s 2>/dev/null || echo none)\" %s"
                     % (FILE_MARK, shown, shlex.quote(path)))
    return lines, ids


def manual_command(command, text, part, before=None):
    """A command of the Windows manual, run by cmd in the manual's prefix, in the folder its
    prompt names, from a batch file (after the command `before`, when given, so that
    %ERRORLEVEL% is that one's)."""
    with open(os.path.join(doc_text.TOP, command.document), encoding="utf-8") as f:
        prompt = f.read().splitlines()[command.line - 1]
    folder = PROMPT_FOLDER.match(prompt).group(1)
    batch = "zyn-doc-%s.bat" % part
    body = "@echo off\r\ncd /d %s\r\n%s%s\r\n" % (
        folder, "" if before is None else before + "\r\n",
        text.replace("@PROJECT_VERSION@", PROJECT_VERSION))
    return ("printf %%s %s > \"$WINEPREFIX/drive_c/%s\" && wine cmd /c 'C:\\%s'"
            % (shlex.quote(body), batch, batch))


def project_version():
    with open(os.path.join(doc_text.TOP, "CMakeLists.txt")) as f:
        return re.search(r"project\(ZynMemDump VERSION ([0-9.]+)", f.read()).group(1)


PROJECT_VERSION = project_version()


def run_tree(tree_name, paired):
    """Runs the tree's commands; returns the exit status."""
    from harness.entry import Report
    wanted = [(c, s) for c, s in paired if s.get("run") == tree_name]
    packages_of(*table.TREE_JOBS[tree_name])
    if tree_name == "windows":
        require_wine("win32")
    if not wanted:
        raise SetupFailed("no command runs in tree %r" % tree_name)
    report = Report("the documents' commands, tree %s" % tree_name)
    folder = tempfile.mkdtemp(prefix="zyn-docs-")
    try:
        tree = fresh_tree(folder)
        home = os.path.join(folder, "home")
        os.mkdir(home)
        env = user_environment(tree, home)
        script, made, parts, before = ["cd %s" % shlex.quote(tree),
                                       "ZYN_DOC_TREE=%s" % shlex.quote(tree)], set(), [], None
        for number, (command, promise) in enumerate(wanted, 1):
            for need in promise.get("needs", ()):
                if need not in made:
                    made.add(need)
                    for step in table.NEEDS[need]:
                        script.append(" ".join(map(shlex.quote, step)) + " || exit 99")
                    # What it printed is no command's.
                    script.append("printf '\\n%s %s 0\\n'" % (MARK, "needs-" + need))
            if command.way == "prompt" and "manual" not in made:
                made.add("manual")
                script += table.MANUAL_SET_UP
            lines, ids = shell_lines(command, promise, number, before)
            before = command.text
            script += lines
            parts.append((command, promise, ids))
        if "manual" in made:
            script += table.MANUAL_END
        out_path = os.path.join(folder, "output")
        with open(out_path, "wb") as out:
            try:
                status = subprocess.run(["bash", "-c", "\n".join(script)], cwd=tree, env=env,
                                        stdin=subprocess.DEVNULL, stdout=out,
                                        stderr=subprocess.STDOUT, timeout=DOC_COMMANDS).returncode
            except subprocess.TimeoutExpired:
                status = None
        with open(out_path, "rb") as f:
            output = f.read().decode("utf-8", "replace")
        pieces, seen = split_output(output)
        if status == 99:
            raise SetupFailed("making what the commands need failed:\n%s" % output[-3000:])
        for command, promise, ids in parts:
            report.add("%s %s" % (command.where, first_line(command)),
                       problems(command, promise, ids, pieces, seen, tree, home, status))
            for where, kind, why in skipped_parts(command, promise):
                print("  (not run there: %s, %s: %s)" % (where, kind, why))
    finally:
        for prefix in wine_prefixes(folder):
            end_prefix(prefix)
        shutil.rmtree(folder, ignore_errors=True)
    return report.finish()


def packages_of(job, more):
    """Raises NotAvailable unless every package of the install-deps job `job`, and of `more`,
    is installed: the demos would install them, as root, which changes the machine."""
    listed = subprocess.run([os.path.join(doc_text.TOP, "tools", "install-deps"), "--list", job],
                            capture_output=True, text=True, check=True).stdout.split("\n") + more
    missing = [name for name in listed if name and not name.startswith("(") and
               "install ok installed" not in subprocess.run(
                   ["dpkg-query", "-W", "-f=${Status}", name], capture_output=True,
                   text=True).stdout]
    if missing:
        raise NotAvailable("needs-package", "%s not installed (tools/install-deps installs "
                                            "them)" % ", ".join(missing))


def wine_prefixes(folder):
    """The Wine prefixes that commands made below `folder` (each holds system.reg)."""
    found = []
    for top, names, files in os.walk(folder):
        if "system.reg" in files:
            found.append(top)
            names.clear()
    return found


def first_line(command):
    text = command.lines[0][1].split("\n")[0]
    return text if len(text) <= 70 else text[:67] + "..."


def split_output(output):
    """{part id: (its output, its status)} from the shell's output, and the ids in the order
    they ended."""
    pieces, seen, start = {}, [], 0
    for m in re.finditer(r"\n?%s (\S+) (\d+)\n" % MARK, output):
        pieces[m.group(1)] = (output[start:m.start()], int(m.group(2)))
        seen.append(m.group(1))
        start = m.end()
    pieces["rest"] = (output[start:], None)
    return pieces, seen


def problems(command, promise, ids, pieces, seen, tree, home, status):
    found = []
    statuses = promise.get("status", 0)
    statuses = statuses if isinstance(statuses, list) else [statuses] * len(command.lines)
    text = ""
    for (part, line), want in zip(ids, [s for i, s in enumerate(statuses, 1)
                                        if i not in (promise.get("skip") or {})]):
        if part not in pieces:
            after = seen[-1] if seen else None
            found.append("%s:%d: did not end%s; what came after the last command that did:\n%s"
                         % (command.document, line, " (the run's limit passed)" if status is None
                            else "", tail(pieces["rest"][0])))
            return found
        said, got = pieces[part]
        text += said
        if got != want:
            found.append("%s:%d: exit status %d, not %d; it printed:\n%s"
                         % (command.document, line, got, want, tail(said)))
    lines = text.replace("\r\n", "\n").split("\n")
    for pattern in promise.get("prints", ()):
        if not any(re.fullmatch(pattern, l) for l in lines):
            found.append("%s:%d%s: printed no line %r; %s"
                         % (command.document, command.line,
                            "-%d" % command.lines[-1][0] if len(command.lines) > 1 else "",
                            pattern, what_each_printed(command, ids, pieces)))
    sizes = files_shown(after_part(ids[-1][0], pieces, seen)) if ids else {}
    for path, size in promise.get("leaves", {}).items():
        left = sizes.get(path, "none")
        if left == "none":
            found.append("%s:%d: left no %s" % (command.document, command.line, path))
        elif size is not None and int(left) != size:
            found.append("%s:%d: left %s of %s bytes, not %d" % (
                command.document, command.line, path, left, size))
    for one, other, size in promise.get("same", ()):
        with open(local(one, tree, home), "rb") as a, open(local(other, tree, home), "rb") as b:
            if a.read(size) != b.read(size):
                found.append("%s:%d: the first %d bytes of %s and %s differ"
                             % (command.document, command.line, size, one, other))
    return found


def after_part(part, pieces, seen):
    """What was printed after the part `part` ended, up to the next part's end."""
    index = seen.index(part)
    return pieces[seen[index + 1]][0] if index + 1 < len(seen) else pieces["rest"][0]


def files_shown(text):
    """{path: size or "none"} of the FILE_MARK lines in `text`."""
    return {m.group(2): m.group(1) for m in
            re.finditer(r"^%s (\S+) (.*)$" % FILE_MARK, text, re.MULTILINE)}


def local(path, tree, home):
    return os.path.join(home, path[2:]) if path.startswith("~/") else os.path.join(tree, path)


def what_each_printed(command, ids, pieces):
    """What each line of a command printed, named by its line."""
    if len(ids) == 1:
        return "it printed:\n" + tail(pieces[ids[0][0]][0])
    return "its lines printed:\n" + "\n".join(
        "  %s:%d (status %s):\n%s" % (command.document, line, pieces[part][1],
                                      tail(pieces[part][0], 12))
        for part, line in ids if part in pieces)


def tail(text, lines=25):
    kept = text.replace("\r\n", "\n").rstrip("\n").split("\n")[-lines:]
    return "\n".join("    | " + line[:200] for line in kept)


def main():
    parser = entry.arguments(__doc__)
    ways = parser.add_mutually_exclusive_group(required=True)
    ways.add_argument("--list", action="store_true")
    ways.add_argument("--trees", action="store_true")
    ways.add_argument("--skips", action="store_true")
    ways.add_argument("--skip", metavar="WHERE")
    ways.add_argument("--tree", choices=table.TREES)
    options = parser.parse_args()
    paired = checked_table(every_command())
    wrong = workflow_problems(paired)
    if wrong:
        raise ValueError("\n  ".join(wrong))
    skips = every_skip(paired)
    if options.list:
        for command, promise in paired:
            verdict = ("runs (tree %s)" % promise["run"] if "run" in promise else
                       "not run: %s: %s" % tuple(promise["skip"]) if "skip" in promise else
                       "no command: %s" % promise["text"])
            print("%s  %s\n    %s" % (command.where, verdict, command.text.replace("\n", "\n    ")))
        for where, kind, why in skips:
            print("%s  part not run: %s: %s" % (where, kind, why))
        return 0
    if options.trees:
        print("\n".join(table.TREES))
        return 0
    if options.skips:
        for where, _, _ in skips:
            print(where)
        return 0
    if options.skip is not None:
        for where, kind, why in skips:
            if where == options.skip:
                raise NotAvailable(kind, "%s cannot run here: %s" % (where, why))
        raise ValueError("no command that cannot run here is at %s" % options.skip)
    return run_tree(options.tree, paired)


if __name__ == "__main__":
    entry.main(main)
