#!/usr/bin/env python3
"""Builds the Windows release twice from copies of the sources in two different folders, and
checks that ZynMemDump.exe, the ZIP and SHA256SUMS come out byte for byte the same; and, in a git
checkout, once more from a clone and once from a `git archive` tarball of a commit of the tracked
files as they are (HEAD when unchanged), both without SOURCE_DATE_EPOCH, which must give the same
bytes as each other. Outside a git checkout the copies are compared, and the test then reports
itself skipped, saying why: the clone and the tarball did not run.

    check_reproducible.py --cmake CMAKE --source-dir DIR --outputs EXE ZIP SUMS [--tool BUILT.exe]

(the outputs as paths inside a build folder)

Each copy holds the files git would commit (or every file but build/ outside a checkout) and is
built with one SOURCE_DATE_EPOCH; every tree is configured with the win32 preset (tests off: they
do not touch the program) and built up to the ZIP, all at once. Also checked: the program has no
link time stamp, names none of the folders, and (with --tool) equals the program of the build that
runs this test; the ZIP's entries carry SOURCE_DATE_EPOCH, and the tarball's the commit's time.
"""
import os
import shutil
import struct
import subprocess
import tempfile
import time
import zipfile

from harness import entry
from harness.entry import NotAvailable

EPOCH = 1700000000  # when the sources give no commit time


def source_files(source_dir):
    try:
        listed = subprocess.run(["git", "-C", source_dir, "ls-files", "-z", "--cached", "--others",
                                 "--exclude-standard"], check=True, stdout=subprocess.PIPE).stdout
        return [name for name in listed.decode().split("\0")
                if name and os.path.isfile(os.path.join(source_dir, name))]
    except (OSError, subprocess.CalledProcessError):
        return [os.path.relpath(os.path.join(top, name), source_dir)
                for top, dirs, names in os.walk(source_dir)
                for name in names if not os.path.relpath(top, source_dir).startswith("build")]


def commit_time(source_dir, commit="HEAD"):
    """A commit's time, or None outside a git checkout."""
    try:
        return int(subprocess.run(["git", "-C", source_dir, "log", "-1", "--format=%ct", commit],
                                  check=True,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                  text=True).stdout)
    except (OSError, subprocess.CalledProcessError, ValueError):
        return None


def copy_sources(source_dir, tree):
    for name in source_files(source_dir):
        os.makedirs(os.path.dirname(os.path.join(tree, name)), exist_ok=True)
        shutil.copy2(os.path.join(source_dir, name), os.path.join(tree, name))


def commit_of_work_tree(source_dir):
    """A commit of the tracked files as they are (HEAD itself when nothing is changed), so that
    the clone and the tarball test the sources being tested."""
    stash = subprocess.run(["git", "-C", source_dir, "stash", "create"], stdout=subprocess.PIPE,
                           stderr=subprocess.DEVNULL, text=True)
    # Without a committer's name git makes no commit; the clone and the tarball then both hold
    # HEAD, which still tests that they agree.
    return stash.stdout.strip() if stash.returncode == 0 and stash.stdout.strip() else "HEAD"


def clone(source_dir, tree, commit):
    subprocess.run(["git", "clone", "-q", "--shared", "--no-checkout", source_dir, tree], check=True)
    subprocess.run(["git", "-C", tree, "checkout", "-q", "--detach", commit], check=True)


def unpack_archive(source_dir, tree, commit):
    """The commit as a tarball from `git archive`, unpacked: no .git, and every file dated the
    commit's time."""
    os.makedirs(tree)
    archive = subprocess.Popen(["git", "-C", source_dir, "archive", commit], stdout=subprocess.PIPE)
    subprocess.run(["tar", "-x", "-C", tree], stdin=archive.stdout, check=True)
    if archive.wait() != 0:
        raise subprocess.CalledProcessError(archive.returncode, "git archive " + commit)


def wanted_date(epoch):
    """A ZIP entry's date for a time: two-second steps."""
    stamp = time.gmtime(epoch)[:6]
    return stamp[:5] + (stamp[5] // 2 * 2,)


def build_all(trees, cmake, logs):
    """Builds the release in every tree at once; returns the problems. The logs go to the folder
    logs, outside the trees: a file written into a tarball's tree would be its newest."""
    script = ('"$0" --preset win32 -DZYN_BUILD_TESTS=OFF >"$1" 2>&1 && '
              '"$0" --build --preset win32 --target release_zip >"$2" 2>&1')
    os.makedirs(logs)
    builds = []
    for index, (tree, env) in enumerate(trees):
        files = [os.path.join(logs, "%d-%s.log" % (index, step)) for step in ("configure", "build")]
        builds.append((files, subprocess.Popen(["sh", "-c", script, cmake, *files], cwd=tree,
                                               env=env)))
    problems = []
    for (tree, _), (files, build) in zip(trees, builds):
        status = build.wait()
        if status != 0:
            text = "".join(open(log, errors="replace").read()[-3000:]
                           for log in files if os.path.exists(log))
            problems.append("the build in %s failed (%d):\n%s" % (tree, status, text))
    return problems


def compare(pair, outputs, read):
    """Prints and returns the differences of the outputs between the two trees of pair."""
    problems = []
    for out in outputs:
        same = read[pair[0]][out] == read[pair[1]][out]
        print("%s: %d bytes, %s in %s" % (out, len(read[pair[0]][out]),
                                         "the same" if same else "DIFFERENT",
                                         " and ".join(os.path.basename(tree) for tree in pair)))
        if not same:
            problems.append("%s differs between %s and %s" % (out, *pair))
    return problems


def zip_dates(tree, zip_path):
    with zipfile.ZipFile(os.path.join(tree, "build", "win32", zip_path)) as archive:
        return {info.filename: info.date_time for info in archive.infolist()}


def main():
    parser = entry.arguments(__doc__, "--source-dir")
    parser.add_argument("--cmake", default="cmake")
    parser.add_argument("--outputs", nargs=3, required=True, metavar=("EXE", "ZIP", "SUMS"),
                        help="the program, the ZIP and SHA256SUMS, inside a build folder")
    parser.add_argument("--tool", help="the program of the build running this test")
    options = parser.parse_args()

    committed = commit_time(options.source_dir)
    epoch = int(os.environ.get("SOURCE_DATE_EPOCH") or committed or EPOCH)
    env = dict(os.environ, SOURCE_DATE_EPOCH=str(epoch))
    plain_env = {name: value for name, value in os.environ.items() if name != "SOURCE_DATE_EPOCH"}
    work = tempfile.mkdtemp(prefix="zyn-repro-")
    try:
        copies = [os.path.join(work, "one"), os.path.join(work, "second-clone", "ZynMemDump")]
        for tree in copies:
            copy_sources(options.source_dir, tree)
        trees = [(tree, env) for tree in copies]
        pairs = [copies]
        if committed is not None:
            commit = commit_of_work_tree(options.source_dir)
            commit_stamp = commit_time(options.source_dir, commit)
            from_commit = [os.path.join(work, "clone"), os.path.join(work, "tarball")]
            clone(options.source_dir, from_commit[0], commit)
            unpack_archive(options.source_dir, from_commit[1], commit)
            trees += [(tree, plain_env) for tree in from_commit]
            pairs.append(from_commit)
        problems = build_all(trees, options.cmake, os.path.join(work, "logs"))
        if not problems:
            outputs = options.outputs
            read = {tree: {out: open(os.path.join(tree, "build", "win32", out), "rb").read()
                           for out in outputs} for tree, _ in trees}
            for pair in pairs:
                problems += compare(pair, outputs, read)
            for tree, _ in trees:
                exe = read[tree][outputs[0]]
                pe = struct.unpack_from("<I", exe, 0x3C)[0]
                stamp = struct.unpack_from("<I", exe, pe + 8)[0]
                if stamp != 0:
                    problems.append("the program's link time stamp in %s is %d, want 0" % (tree, stamp))
                for folder in [work] + [other for other, _ in trees]:
                    if folder.encode() in exe or folder.encode("utf-16-le") in exe:
                        problems.append("the program built in %s names %s" % (tree, folder))
            if options.tool is not None:
                with open(options.tool, "rb") as f:
                    if f.read() != read[copies[0]][outputs[0]]:
                        problems.append("%s differs from the copies' program" % options.tool)
            dated = [(copies[0], epoch)]
            if committed is not None:
                dated.append((from_commit[1], commit_stamp))
            for tree, when in dated:
                dates = zip_dates(tree, outputs[1])
                if set(dates.values()) != {wanted_date(when)}:
                    problems.append("ZIP entry dates in %s %r, want %r"
                                    % (tree, dates, wanted_date(when)))
    finally:
        shutil.rmtree(work, ignore_errors=True)
    status = entry.verdict(problems)
    if committed is not None:
        return status
    # The copies were compared all the same; what did not run keeps the whole test from passing.
    return entry.with_parts_skipped(status, [("the clone and the tarball", NotAvailable(
        "not-a-git-checkout", "%s is not a git checkout, so there is no commit to clone and to"
        " archive" % options.source_dir))])


if __name__ == "__main__":
    entry.main(main)
