"""What each command of the documents must do, by the place the document shows it (doc_text:
"DOCUMENT § SECTION #N", N counting the section's commands and code blocks from 1).

Each entry names the `program` the command starts with, which the document's command must
start with too (so that an entry never stands for another command), and then one of:

  run    the tree it runs in (TREES): every command of a tree runs, in the documents' order,
         in one shell in a fresh copy of the source tree with a private HOME and install
         prefix, as a user types them into one terminal. What it must do:
           status   its exit status (default 0); for a block, a list of one per command
           prints   lines its output must hold, each a regular expression for a whole line
           leaves   {path: size in bytes, or None for any}: the files it leaves (~ is HOME)
           same     [[path, path, bytes]]: files whose first bytes must be the same
           needs    what the tree must hold first that no document command makes (NEEDS)
           skip     {the block's command number from 1: [kind, why]}: commands of a block that
                    are not run, each a skip of its own
           optional True: the command's [optional parts] are left out
  skip   [kind, why]: the command cannot run here, and is a skip of that kind (SKIP_KINDS)
  text   why it is no command a user runs (a case in JSON, a log's lines, the synopsis)
"""

TREES = ("host", "windows")
# The packages each tree needs: those of the tools/install-deps job that its demo runs, and make
# for the README's own configure (its default generator).
TREE_JOBS = {"host": ("demo", ["make"]), "windows": ("windows", [])}
NEEDS = {
    # The host build's two programs where the documents' by-hand commands look for them
    # (build/host, which `cmake --workflow --preset host` makes with all the tests).
    "host-programs": [
        ["cmake", "-S", ".", "-B", "build/host", "-G", "Ninja", "-DCMAKE_BUILD_TYPE=Debug",
         "-DZYN_BUILD_TESTS=OFF", "-DZYN_BUILD_BENCH=OFF"],
        ["cmake", "--build", "build/host", "--target", "ZynMemDump", "zyn-adapter-sim"]],
}

# The Windows manual's commands run in the prefix of the driver's README's "Loading the driver by
# hand" (WINEPREFIX stays exported in the shell), its server started again and the service with
# it, the release ZIP unpacked into C:\ZynMemDump, which is on Wine's PATH, and the folders and
# the earlier image that the manual's prompts and examples assume.
MANUAL_SET_UP = [line + " || exit 99" for line in (
    "wineserver -p",
    "wine reg delete 'HKLM\\System\\CurrentControlSet\\Services\\zynsim\\Parameters' /v FailAt /f",
    "wine net start zynsim",
    'c=$WINEPREFIX/drive_c && mkdir -p "$c/ZynMemDump" "$c/Dumps" "$c/My Tools" "$c/My Dumps"',
    'python3 -m zipfile -e build/win32/ZynMemDump-*-win32.zip "$c/ZynMemDump"',
    'cp "$c/ZynMemDump/ZynMemDump.exe" "$c/My Tools/"',
    'cp build/win32/ZynMemDump-*-win32.zip build/win32/SHA256SUMS "$c/"',
    'head -c 16384 /dev/urandom > "$c/Dumps/img.bin"',
    "export WINEPATH='C:\\ZynMemDump'")]
MANUAL_END = ["wine net stop zynsim", "wineserver -k"]

RUN_BY_THE_TEST_COMMAND = "run-by-the-test-command"
CHANGES_THE_MACHINE = "changes-the-machine"
ANOTHER_SYSTEM = "another-system"

_WORKFLOW = "the test command runs this workflow itself (CMakePresets.json's workflow %s)"
_ITSELF = "it is the test command, whose workflow docs runs this very check"
_CUT_SHORT = ("the test command with every workflow cut short, which fails as it should; the "
              "workflow case 'late' of tests/harness/workflow_results_test.py runs one past such a "
              "limit")
_PACKAGES = "it installs packages as root, which would change this machine"
_POWERSHELL = ("Windows' PowerShell: Wine's powershell.exe is a stub that runs nothing and "
               "prints nothing")
_FC = ("Windows' fc: Wine's fc.exe is a stub that compares nothing and says nothing (it exits 0 "
       "for two files that differ)")
_WINDOWS_TABLE = ("the whole table under Wine is the test command's workflow win32; a second run "
                  "would double the time of its longest workflow")
_DEMO_LINE = r"verified: OrtuZyn3\.img holds the adapter's first 8 MB exactly \(8388608 bytes\), .*"
MB8 = 8 * 1024 * 1024


def workflow(name):
    return {"program": "cmake", "skip": [RUN_BY_THE_TEST_COMMAND, _WORKFLOW % name],
            "workflow": name}


TABLE = {
    # ----- README.md
    "README.md § Set-up on a fresh machine #1": {
        "program": "tools/demo", "run": "host", "prints": [_DEMO_LINE],
        "leaves": {"build/demo-image/OrtuZyn3.img": MB8, "build/demo-image/adapter-memory.bin": 2 * MB8},
        "same": [["build/demo-image/OrtuZyn3.img", "build/demo-image/adapter-memory.bin", MB8]]},
    "README.md § Set-up on a fresh machine #2": {
        "program": "tools/demo", "run": "windows", "prints": [_DEMO_LINE],
        "leaves": {"build/demo-image-windows/OrtuZyn3.img": MB8,
                   "build/demo-image-windows/adapter-memory.bin": MB8},
        "same": [["build/demo-image-windows/OrtuZyn3.img",
                  "build/demo-image-windows/adapter-memory.bin", MB8]]},
    "README.md § Set-up on a fresh machine #3": {
        "program": "tools/install-deps", "skip": [CHANGES_THE_MACHINE, _PACKAGES]},
    "README.md § Set-up on a fresh machine #4": {
        "program": "tools/install-deps", "skip": [CHANGES_THE_MACHINE, _PACKAGES]},
    "README.md § Set-up on a fresh machine #5": {
        "program": "tools/test-everything", "skip": [RUN_BY_THE_TEST_COMMAND, _ITSELF]},
    "README.md § What the project needs #1": {
        "program": "tools/install-deps", "run": "host", "optional": True,
        "prints": ["cmake", "ninja-build", "python3", "g\\+\\+", "libgtest-dev", "wine64",
                   r"\(and the i386 architecture\)"]},
    "README.md § Building and installing it your own way #1": {
        "program": "cmake", "run": "host",
        "leaves": {"~/.local/bin/ZynMemDump": None, "~/.local/bin/zyn-adapter-sim": None,
                   "~/.local/share/doc/ZynMemDump/README.md": None}},
    "README.md § Building and installing it your own way #2": {
        "program": "cmake", "run": "windows",
        "leaves": {"build/win32/app/ZynMemDump.exe": None,
                   "build/win32/ZynMemDump-1.0.0-win32.zip": None, "build/win32/SHA256SUMS": None}},
    "README.md § Usage #1": {"program": "ZynMemDump", "text": "the synopsis of the tool's arguments"},
    "README.md § The Linux host build and its stand-ins #1": workflow("host"),
    "README.md § The Linux host build and its stand-ins #2": {
        "program": "export", "run": "host", "needs": ["host-programs"],
        "prints": [r"\s*Reading 1MB starting at 0x00000000 from OrtuZyn3\.\.ERROR: Unable to read "
                   r"8192 bytes at 0x00004000 from adapter OrtuZyn3!", "status 1"]},
    "README.md § The Windows program #1": {
        "program": "tools/install-deps", "run": "windows",
        "skip": {1: [CHANGES_THE_MACHINE, _PACKAGES],
                 3: [RUN_BY_THE_TEST_COMMAND, _WORKFLOW % "win32"]}},
    "README.md § The Windows program #2": {
        "program": "python3", "text": "names the step that tools/test-windows takes at its end"},
    "README.md § The Windows program #3": {
        "program": "sha256sum", "skip": [RUN_BY_THE_TEST_COMMAND,
                                         "the release: tests of workflow win32 run it beside the ZIP"]},
    "README.md § The Windows program #4": {
        "program": "sha256sum", "text": "the command above, named again"},
    "README.md § Running the tests #2": workflow("asan"),
    "README.md § Running the tests #3": {
        "program": "cmake", "skip": [RUN_BY_THE_TEST_COMMAND, _WORKFLOW % "coverage"
                                     + ", whose test 'coverage: gcovr's reading of app/ and "
                                       "adapter/ ...' runs this gcovr"],
        "workflow": "coverage"},
    "README.md § Running the tests #4": workflow("release-gcc"),
    "README.md § Running the tests #5": workflow("release-clang"),
    "README.md § Running the tests #6": workflow("fuzz"),
    "README.md § Running the tests #7": workflow("lint"),
    "README.md § Running the tests #8": workflow("kernels"),
    "README.md § Running the tests #9": {
        "program": "cmake", "text": "this very check, the test command's workflow docs"},
    "README.md § Running the tests #12": {
        "program": "ctest", "skip": [RUN_BY_THE_TEST_COMMAND,
                                     "selections of tests of the workflows host and win32, which "
                                     "the test command runs whole"]},
    "README.md § Running the tests #13": {
        "program": "CTEST_PARALLEL_LEVEL=$(nproc)", "skip": [RUN_BY_THE_TEST_COMMAND,
                                                            _WORKFLOW % "host"],
        "workflow": "host"},
    "README.md § How long it takes #1": {
        "program": "ZYN_WORKFLOW_LIMIT=60", "skip": [RUN_BY_THE_TEST_COMMAND, _CUT_SHORT]},
    "README.md § On other kernels #1": {
        "program": "tools/test-on-kernel",
        "skip": [RUN_BY_THE_TEST_COMMAND,
                 "the workflow kernels runs its one step, tests/kernel/run_on_kernel.py, on a "
                 "build of its own; one more guest would take a minute"]},
    "README.md § The fault matrix #1": {
        "program": "PYTHONPATH=tests", "run": "host",
        # Every group, the platforms where it runs, each case with its arguments and faults.
        "prints": [r"short_deliveries \(linux, windows win32\): .*",
                   r"  linux   deliveries of 4096 bytes: ZynMemDump OrtuZyn3 -a:0x200000 -s:1; faults --deliver 4096"]},
    "README.md § Measurement #1": {
        "program": "cmake", "skip": [RUN_BY_THE_TEST_COMMAND,
                                     "the benchmark, which has no pass mark; the workflow host "
                                     "builds it"]},
    "README.md § Measurement #2": {
        "program": "cmake", "skip": [RUN_BY_THE_TEST_COMMAND,
                                     "the benchmark under Wine, which has no pass mark and takes "
                                     "minutes; the workflow win32 builds it"]},

    # ----- tests/README.md
    "tests/README.md § Tests: what lives where #1": {
        "program": "ctest", "skip": [RUN_BY_THE_TEST_COMMAND, _WORKFLOW % "host"]},
    "tests/README.md § Tests: what lives where #2": {
        "program": "ctest", "skip": [RUN_BY_THE_TEST_COMMAND, _WORKFLOW % "win32"]},
    "tests/README.md § Skips, set-up failures and leftovers #1": {
        "program": "ctest", "skip": [RUN_BY_THE_TEST_COMMAND,
                                     "a Multi-Config build's tests, which the workflows "
                                     "release-gcc and release-clang run in a build of one "
                                     "configuration"]},
    "tests/README.md § On other kernels #1": {
        "program": "cmake", "text": "names the step that the install: tests take"},
    "tests/README.md § The harness #1": {
        "program": "PYTHONPATH=tests", "run": "host", "needs": ["host-programs"],
        "prints": [r"ok   default 4 MB dump", r"1 passed, 0 failed, 0 skipped \(linux, .*\)"]},
    "tests/README.md § The harness #2": {
        "program": "PYTHONPATH=tests", "run": "host"},
    "tests/README.md § What a case may say, and what a failed one keeps #1": {
        "program": "PYTHONPATH=tests", "run": "host", "prints": [r"\s*file_size_limit.*"]},
    "tests/README.md § What a case may say, and what a failed one keeps #2": {
        "program": "ctest", "skip": [RUN_BY_THE_TEST_COMMAND, _WORKFLOW % "host"]},
    "tests/README.md § Adding a case #1": {"program": "{", "text": "a case of the table, in JSON"},
    "tests/README.md § Adding a case #2": {
        "program": "PYTHONPATH=tests", "skip": [RUN_BY_THE_TEST_COMMAND, _WINDOWS_TABLE]},
    "tests/README.md § Adding a case #3": {"program": "yield", "text": "a case in Python"},
    "tests/README.md § Adding a case #4": {"program": "yield", "text": "a case in Python"},
    "tests/README.md § Adding a case #5": {
        "program": "PYTHONPATH=tests", "run": "host", "needs": ["host-programs"],
        "prints": [r"ok   disk full at byte 8192, stdout a pipe closed after 10 bytes"]},

    # ----- standin/wine-driver/README.md
    "standin/wine-driver/README.md § Commands #1": {
        "program": "tools/install-deps",
        "skip": [CHANGES_THE_MACHINE, _PACKAGES + "; the second, tools/test-windows, is the "
                 "test command's workflow win32"]},
    "standin/wine-driver/README.md § Commands #2": {
        "program": "cmake", "run": "windows", "skip": {
            2: [RUN_BY_THE_TEST_COMMAND, _WORKFLOW % "win32"],
            3: [RUN_BY_THE_TEST_COMMAND, _WINDOWS_TABLE],
            4: [RUN_BY_THE_TEST_COMMAND, _WINDOWS_TABLE],
            5: [RUN_BY_THE_TEST_COMMAND, _WINDOWS_TABLE]}},
    "standin/wine-driver/README.md § Loading the driver by hand #1": {
        "program": "export", "run": "windows",
        "prints": [r"Reading 1MB starting at 0x00000000 from OrtuZyn3\.{128}done\r?", "status 0"],
        "leaves": {"build/by-hand.img": 1024 * 1024}},
    "standin/wine-driver/README.md § Loading the driver by hand #2": {
        "program": "wine", "run": "windows",
        "prints": [r"Reading 1MB starting at 0x00000000 from OrtuZyn3\.\.ERROR: Unable to read "
                   r"8192 bytes at 0x00004000 from adapter OrtuZyn3!\r?", "status 1"],
        "leaves": {"build/by-hand.img": 2 * 8192}},
    "standin/wine-driver/README.md § Loading the driver by hand #3": {
        "program": "wine", "run": "windows"},
    "standin/wine-driver/README.md § Loading the driver by hand #4": {
        "program": "wineserver", "run": "windows"},
    "standin/wine-driver/README.md § How the runner sets Wine up #1": {
        "program": "wineserver", "text": "a step of the runner's set-up, named in its order; "
                                         "\"Loading the driver by hand\" runs it"},
    "standin/wine-driver/README.md § How the runner sets Wine up #2": {
        "program": "wine", "text": "a step of the runner's set-up, named in its order; "
                                   "\"Loading the driver by hand\" runs it"},
    "standin/wine-driver/README.md § What the driver can and cannot see under Wine #1": {
        "program": "open", "text": "lines of the driver's log"},
}

# The Windows manual's PowerShell commands and certutil: not in Wine.
for _key, _program in (("Read this first: a run empties the file before it opens the adapter #1", "$name"),
                       ("Read this first: a run empties the file before it opens the adapter #2", ".\\ZynMemDump.exe"),
                       ("Checking the download #1", "certutil"),
                       ("Checking the download #3", "$zip"),
                       ("Checking the download #4", "Get-FileHash"),
                       ("Checking the download #5", "(Get-FileHash"),
                       ("Running it #2", ".\\ZynMemDump.exe"),
                       ("Running it #4", "&"),
                       ("Exit status #3", ".\\ZynMemDump.exe"),
                       ("Exit status #4", "$LASTEXITCODE"),
                       ("Exit status #5", "if"),
                       ("Looking at an image #2", "(Get-Item"),
                       ("Looking at an image #3", "Format-Hex")):
    TABLE["package/README.txt § " + _key] = {
        "program": _program, "skip": [ANOTHER_SYSTEM, "Windows' certutil: Wine's certutil.exe is "
                                      "a stub that prints no hash"
                                      if _program == "certutil" else _POWERSHELL]}

_DRIVE_C = "build/wine-by-hand/drive_c/"
_READING = r"\s*Reading %dMB starting at 0x%08x from OrtuZyn3\.{%d}done"
_USAGE = r"\s*adapter\s+Specifies Zyn adapter instance \(e\.g\. OrtuZyn3\)\."
_DEFAULT = r"\s*%s\s+%s \(default is %s\)\."
_MANUAL = {
    "Read this first: a run empties the file before it opens the adapter #3": {
        "program": "ren", "leaves": {_DRIVE_C + "Dumps/img-1.bin": 16384}},
    "Read this first: a run empties the file before it opens the adapter #4": {
        "program": "attrib"},
    "Read this first: a run empties the file before it opens the adapter #5": {
        "program": "ZynMemDump", "prints": [_READING % (1, 0, 128)]},
    "Checking the download #2": {
        "program": "type", "prints": [r"[0-9a-f]{64}  ZynMemDump-[0-9.]+-win32\.zip"]},
    "Running it #1": {
        "program": "ZynMemDump", "prints": [_READING % (1, 0x100000, 128)],
        "leaves": {_DRIVE_C + "ZynMemDump/img.bin": 1 << 20}},
    "Running it #3": {
        "program": '"C:\\My', "prints": [_READING % (4, 0, 512)],
        "leaves": {_DRIVE_C + "My Dumps/img.bin": 4 << 20}},
    "The usage text #1": {"program": "ZynMemDump", "status": 1, "prints": [
        _USAGE, _DEFAULT % ("-f:filename", "File to dump memory to", "x.bin"),
        _DEFAULT % ("-a:n", "Address to start at", "1048576"),
        _DEFAULT % ("-s:m", "Size in MB to dump", "2")]},
    "The arguments #1": {"program": "ZynMemDump", "prints": [_READING % (1, 0, 128)]},
    "Getting help #1": {"program": "ZynMemDump", "status": 1, "prints": [
        _USAGE, _DEFAULT % ("-f:filename", "File to dump memory to", "ZynMemDump.out"),
        _DEFAULT % ("-a:n", "Address to start at", "0"),
        _DEFAULT % ("-s:m", "Size in MB to dump", "4")]},
    "Getting help #2": {"program": "ZynMemDump", "status": 1, "prints": [_USAGE]},
    "Getting help #3": {"program": "ZynMemDump", "status": 1,
                        "prints": [r"ERROR: Unable to open adapter -\?!"]},
    "Exit status #1": {"program": "ZynMemDump", "prints": [_READING % (4, 0, 512)],
                       "leaves": {_DRIVE_C + "Dumps/img.bin": 4 << 20}},
    # Straight after the run: in one batch with it.
    "Exit status #2": {"program": "echo", "cmd": "after-the-one-before", "prints": ["0"]},
    "Looking at an image #1": {"program": "dir", "prints": [r".*\b4,?194,?304\s+img\.bin\s*"]},
    "Looking at an image #4": {"program": "fc", "skip": [ANOTHER_SYSTEM, _FC]},
    "Looking at an image #5": {"program": "fc.exe", "skip": [ANOTHER_SYSTEM, _POWERSHELL]},
}
for _key, _entry in _MANUAL.items():
    TABLE["package/README.txt § " + _key] = dict(_entry, **({} if "skip" in _entry
                                                            else {"run": "windows"}))
