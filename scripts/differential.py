#!/usr/bin/env python3
"""Differential test of two builds of trafficsim-headless.

    python3 scripts/differential.py OLD_DRIVER NEW_DRIVER
        [--scripts N] [--seed S] [--keep DIR] [--only I] [--show I]
        [--jobs J] [--timeout SECONDS]

Generates N random scripts (default 200) and runs each with both drivers,
every run in a fresh temporary working directory. The runs must agree on
the exit status, standard output, standard error and every file and folder
left under the working directory, byte for byte (images included).

Script I is generated from the seed and I alone, so a failing script can be
run again with --only I, or printed with --show I. --keep DIR saves every
script there, and for a script whose runs differ, what each driver printed
and wrote. Prints one line per script that differs and a summary line; the
exit status is 0 only when nothing differs.
"""

import argparse
import concurrent.futures
import dataclasses
import os
import random
import shutil
import subprocess
import sys
import tempfile
from pathlib import Path

DIRECTIONS = ("east", "west", "north", "south")
CROSSROADS = ("NW", "N", "NE", "W", "C", "E", "SW", "S", "SE")
COLUMNS = ("vehicles", "moving", "waiting", "signal_ticks", "crossings",
           "queued", "mean_wait", "max_wait")

# Names the scripts write to, all relative to the working directory. Images,
# row files and frame folders come from separate pools, so that a valid script
# never puts an image onto a row file or a folder. "\udcff" stands for the
# byte 0xFF (surrogateescape): names that are not UTF-8.
IMAGE_NAMES = ("map.png", "./map.png", "second.png", "plot.png", "heat.png",
               "off", "x", "-dash.png", "caf\u00e9.png", "\udcff\udcfe.png")
ROW_NAMES = ("trace.csv", "./trace.csv", "rows.csv", "approaches.csv",
             "./off", "t")
FRAME_FOLDERS = ("frames", "frames/", "./frames", "film", "deep/er/film")

# Words that are no command, direction, crossroads, count or column.
UNKNOWN_COMMANDS = ("Setup", "TICK", "tock", "run", "quit", "add-east",
                    "plotting", "\u00e9t\u00e9", "\udcff")
BAD_DIRECTIONS = ("East", "up", "n", "northeast", "0")
BAD_CROSSROADS = ("c", "nw", "X", "CC", "NNE", "0")
BAD_COUNTS = ("0", "-1", "+5", "1.5", "1e3", "0x10", "100000001",
              "4294967297", "99999999999999999999", "ten", "\u0663")
CONTROL_BYTES = ("\x00", "\x01", "\x07", "\x0b", "\x0c", "\r", "\x1b",
                 "\x7f")

# What one script may cost: passes in all (tick and frames) and frames.
MAX_PASSES = 20_000
MAX_FRAMES = 12


def file_key(name):
    """The file a name leads to, as the driver's check compares names."""
    return os.path.normpath(name)


@dataclasses.dataclass
class ScriptState:
    """What the generator knows of a script so far, to keep it valid."""

    rng: random.Random
    long_ticks: float = 0.07  # share of tick lines with thousands of passes
    passes_left: int = MAX_PASSES
    frames_left: int = MAX_FRAMES
    trace: str = None        # key of the file trace writes, if on
    approaches: str = None   # key of the file approaches writes, if on
    folders: set = dataclasses.field(default_factory=set)
    files: set = dataclasses.field(default_factory=set)

    def image_name(self):
        """A name an image may be written to: no open row file, no folder."""
        names = list(IMAGE_NAMES)
        names += [folder.rstrip("/") + "/still.png" for folder in self.folders]
        busy = {self.trace, self.approaches} | self.folders
        return self.rng.choice([n for n in names if file_key(n) not in busy])

    def row_name(self, other):
        """A name a row file may be started on, other than the file `other`
        (the key of the other row file) is writing."""
        return self.rng.choice([n for n in ROW_NAMES if file_key(n) != other])

    def open_row_file(self):
        """The name of a row file being written, or None."""
        open_files = [key for key in (self.trace, self.approaches) if key]
        return self.rng.choice(open_files) if open_files else None

    def passes(self, most):
        """Takes a pass count of 1..most from the budget; None when the
        budget is spent."""
        if self.passes_left <= 0:
            return None
        count = self.rng.randint(1, min(most, self.passes_left))
        self.passes_left -= count
        return count

    def count_word(self, count):
        """The count as a script may write it, sometimes with leading zeros."""
        if self.rng.random() < 0.1:
            return "0" * self.rng.randint(1, 3) + str(count)
        return str(count)


# --- Valid arguments: a list of words, or None when the command does not fit
# the script here. They note in the state what the command will do.

def no_args(state):
    """Commands without arguments."""
    return []


def add_args(state):
    """add DIRECTION."""
    return [state.rng.choice(DIRECTIONS)]


def toggle_args(state):
    """toggle CROSSROADS."""
    return [state.rng.choice(CROSSROADS)]


def tick_args(state):
    """tick [N]: mostly a few passes, now and then a few thousand."""
    rng = state.rng
    if rng.random() < 0.15:
        return [] if state.passes(1) else None
    if rng.random() < state.long_ticks and state.passes_left >= 1000:
        count = rng.randint(1000, min(6000, state.passes_left))
        state.passes_left -= count
    else:
        count = state.passes(rng.choice((3, 10, 60, 200)))
        if count is None:
            return None
    return [state.count_word(count)]


def image_args(state):
    """png FILE and heatmap FILE."""
    name = state.image_name()
    state.files.add(file_key(name))
    return [name]


def row_file_args(state, kind, other):
    """trace FILE|off or approaches FILE|off: `kind` is the state's
    attribute for the file, `other` the one it must not share a file with."""
    if state.rng.random() < 0.3:
        setattr(state, kind, None)
        return ["off"]
    name = state.row_name(getattr(state, other))
    setattr(state, kind, file_key(name))
    state.files.add(file_key(name))
    return [name]


def trace_args(state):
    """trace FILE|off."""
    return row_file_args(state, "trace", "approaches")


def approaches_args(state):
    """approaches FILE|off."""
    return row_file_args(state, "approaches", "trace")


def frames_args(state):
    """frames DIR N, within the frame budget."""
    most = min(4, state.frames_left)
    count = state.passes(most) if most > 0 else None
    if count is None:
        return None
    state.frames_left -= count
    folder = state.rng.choice(FRAME_FOLDERS)
    state.folders.add(file_key(folder))
    if folder.startswith("deep/"):
        state.folders.update({"deep", "deep/er"})
    return [folder, state.count_word(count)]


def plot_args(state):
    """plot FILE [COLUMN...]: the default columns or a few in any order."""
    words = image_args(state)
    if state.rng.random() < 0.6:
        count = state.rng.randint(1, len(COLUMNS))
        words += state.rng.sample(COLUMNS, count)
    return words


# --- Bad arguments, refused when the script is checked (status 2).

def extra_word(state, words):
    """The words with one too many after them."""
    return words + [state.rng.choice(("now", "1", "east", "x.png", "off"))]


def no_args_bad(state):
    """A command without arguments, given one."""
    return extra_word(state, [])


def add_bad(state):
    """add without a direction, with an unknown one, or with two words."""
    return state.rng.choice(
        ([], [state.rng.choice(BAD_DIRECTIONS)], extra_word(state, ["east"])))


def toggle_bad(state):
    """toggle without a crossroads, an unknown one, or two words."""
    return state.rng.choice(
        ([], [state.rng.choice(BAD_CROSSROADS)], extra_word(state, ["C"])))


def tick_bad(state):
    """tick with a count out of range or not a number, or two counts."""
    if state.rng.random() < 0.2:
        return extra_word(state, ["5"])
    return [state.rng.choice(BAD_COUNTS)]


def image_bad(state):
    """png or heatmap without a file, with two, or onto a row file."""
    open_file = state.open_row_file()
    choices = [[], extra_word(state, ["map.png"])]
    if open_file:
        choices.append([state.rng.choice((open_file, "./" + open_file))])
    return state.rng.choice(choices)


def row_file_bad(state, other):
    """A row file without a name, with two, or into the file `other` (the
    key of the other row file) is writing."""
    choices = [[], extra_word(state, ["rows.csv"])]
    if other:
        choices.append(["./" + other])  # "off" alone would stop the file
    return state.rng.choice(choices)


def trace_bad(state):
    """trace without a file, with two, or into the approaches file."""
    return row_file_bad(state, state.approaches)


def approaches_bad(state):
    """approaches without a file, with two, or into the trace."""
    return row_file_bad(state, state.trace)


def frames_bad(state):
    """frames without a folder or count, a bad count, or a word too many."""
    return state.rng.choice((
        [],
        ["frames"],
        ["frames", state.rng.choice(BAD_COUNTS)],
        extra_word(state, ["frames", "2"]),
    ))


def plot_bad(state):
    """plot without a file, with tick, an unknown or a repeated column, too
    many words, or onto a row file."""
    rng = state.rng
    column = rng.choice(COLUMNS)
    choices = [
        [],
        ["plot.png", "tick"],
        ["plot.png", rng.choice(("Moving", "speed", "mean-wait"))],
        ["plot.png", column, column],
        extra_word(state, ["plot.png"] + list(COLUMNS)),
    ]
    open_file = state.open_row_file()
    if open_file:
        choices.append([open_file, column])
    return rng.choice(choices)


# --- Arguments that pass the check but fail when the command runs (status 1):
# a missing folder, a folder where a file is wanted, a file where a folder is.

def image_failing(state):
    """An image into a missing folder or onto a folder."""
    return [state.rng.choice(["missing/x.png", "."] + sorted(state.folders))]


def row_file_failing(state):
    """A row file in a missing folder or onto a folder."""
    return [state.rng.choice(("missing/rows.csv", ".", "./"))]


def frames_failing(state):
    """Frames into a folder whose name a file has taken."""
    if not state.files:
        return None
    taken = state.rng.choice(sorted(state.files))
    return [state.rng.choice((taken, taken + "/sub")), "2"]


def plot_failing(state):
    """A plot into a missing folder or onto a folder."""
    return image_failing(state) + state.rng.sample(COLUMNS, 2)


@dataclasses.dataclass(frozen=True)
class CommandRow:
    """A command of the script language and how to write its arguments."""

    name: str
    weight: int      # how often a valid line uses it
    valid: object    # state -> words, or None when it does not fit now
    bad: object      # state -> words the check refuses
    failing: object = None  # state -> words that fail when run, or None


COMMANDS = (
    CommandRow("setup", 3, no_args, no_args_bad),
    CommandRow("add", 14, add_args, add_bad),
    CommandRow("toggle", 10, toggle_args, toggle_bad),
    CommandRow("tick", 18, tick_args, tick_bad),
    CommandRow("dump", 2, no_args, no_args_bad),
    CommandRow("stats", 6, no_args, no_args_bad),
    CommandRow("summary", 3, no_args, no_args_bad),
    CommandRow("png", 3, image_args, image_bad, image_failing),
    CommandRow("trace", 4, trace_args, trace_bad, row_file_failing),
    CommandRow("approaches", 3, approaches_args, approaches_bad,
                row_file_failing),
    CommandRow("frames", 2, frames_args, frames_bad, frames_failing),
    CommandRow("plot", 3, plot_args, plot_bad, plot_failing),
    CommandRow("heatmap", 2, image_args, image_bad, image_failing),
)
COMMANDS_BY_NAME = {row.name: row for row in COMMANDS}


# --- Scripts -----------------------------------------------------------------

def script_rng(seed, number):
    """The generator of script `number` of the set seeded with `seed`."""
    return random.Random(f"differential:{seed}:{number}")


def join_words(rng, words):
    """A line of words, with the spacing and comments a person might use."""
    separators = (" ", " ", " ", " ", "\t", "  ", " \t ")
    line = words[0]
    for word in words[1:]:
        line += rng.choice(separators) + word
    if rng.random() < 0.1:
        line = rng.choice(("  ", "\t")) + line
    if rng.random() < 0.1:
        line += rng.choice(("  # note", "#x", "\t# caf\u00e9 tick 5", " "))
    return line


def valid_line(state):
    """A command line that passes the check and runs."""
    names = [row.name for row in COMMANDS]
    weights = [row.weight for row in COMMANDS]
    while True:
        row = COMMANDS_BY_NAME[state.rng.choices(names, weights)[0]]
        args = row.valid(state)
        if args is not None:
            return join_words(state.rng, [row.name] + args)


def bad_line(state):
    """A line the check refuses: a bad argument, an unknown command or a
    control byte."""
    rng = state.rng
    kind = rng.random()
    if kind < 0.15:
        return join_words(rng, [rng.choice(UNKNOWN_COMMANDS)])
    if kind < 0.3:
        line = valid_line(state) + rng.choice(("", " # comment"))
        at = rng.randrange(len(line))  # a '\r' at the end ends the line
        return line[:at] + rng.choice(CONTROL_BYTES) + line[at:]
    row = rng.choice(COMMANDS)
    return join_words(rng, [row.name] + row.bad(state))


def failing_line(state):
    """A line that passes the check but fails when it runs; a valid line
    when no such line fits the script here."""
    rows = [row for row in COMMANDS if row.failing]
    state.rng.shuffle(rows)
    for row in rows:
        args = row.failing(state)
        if args is not None:
            return join_words(state.rng, [row.name] + args)
    return valid_line(state)


def filler_line(rng):
    """A line without a command: blank, spaces, or a comment."""
    return rng.choice(("", "", "   ", "\t", "# a comment",
                       "  # setup tick 5", "#", "# \u00fcber \U0001F697"))


@dataclasses.dataclass
class Script:
    """A generated script and how the drivers are to be given it."""

    text: bytes
    how: str          # "file": as an argument; "stdin"; "dash": "-" and stdin
    options: list     # options before the script

    def arguments(self, script_path):
        """The driver's arguments, with the script file at script_path."""
        if self.how == "file":
            return self.options + [script_path]
        if self.how == "dash":
            return self.options + ["-"]
        return list(self.options)


def generate_script(seed, number):
    """Script `number` of the set seeded with `seed`: mostly valid scripts,
    some refused by the check, some that fail while they run."""
    rng = script_rng(seed, number)
    state = ScriptState(rng)
    if rng.random() < 0.1:
        # Some scripts run long enough for a traced plot to merge buckets.
        state.long_ticks = 0.5
    length = rng.randint(3, 40)
    kind = rng.random()
    broken_at = rng.randrange(length)
    lines = []
    if rng.random() < 0.9:
        lines.append(join_words(rng, ["setup"]))
    for index in range(length):
        if rng.random() < 0.12:
            lines.append(filler_line(rng))
        if index == broken_at and kind < 0.2:
            lines.append(bad_line(state))
        elif index == broken_at and kind < 0.3:
            lines.append(failing_line(state))
        else:
            lines.append(valid_line(state))
    ending = rng.choice(("\n",) * 6 + ("\r\n",))
    text = ending.join(lines)
    if rng.random() < 0.9:
        text += ending
    data = text.encode("utf-8", "surrogateescape")
    if rng.random() < 0.05:
        data = b"\xef\xbb\xbf" + data
    how = rng.choice(("file", "file", "stdin", "dash"))
    options = ["--no-progress"] if rng.random() < 0.2 else []
    return Script(data, how, options)


# --- Runs --------------------------------------------------------------------

@dataclasses.dataclass
class Outcome:
    """What one run of a driver did."""

    status: object    # the exit status, or "timeout"
    stdout: bytes
    stderr: bytes
    files: dict       # relative path (bytes) -> content, None for a folder


def collect_files(root):
    """Every file and folder under root, by relative path (bytes), with the
    files' contents; anything else is kept as a description of its type."""
    found = {}
    root_bytes = os.fsencode(root)
    for folder, subfolders, files in os.walk(root_bytes):
        for name in subfolders + files:
            path = os.path.join(folder, name)
            relative = os.path.relpath(path, root_bytes)
            if os.path.islink(path):
                found[relative] = b"symbolic link to " + os.readlink(path)
            elif os.path.isdir(path):
                found[relative] = None
            elif os.path.isfile(path):
                found[relative] = Path(os.fsdecode(path)).read_bytes()
            else:
                found[relative] = b"special file"
    return found


def run_driver(driver, script, timeout):
    """Runs the driver on the script in a fresh working directory, which
    holds nothing but what the driver writes; the script lies beside it."""
    with tempfile.TemporaryDirectory(prefix="differential-") as scratch:
        work = Path(scratch, "work")
        work.mkdir()
        script_file = Path(scratch, "script.txt")
        script_file.write_bytes(script.text)
        command = [driver] + script.arguments("../script.txt")
        with open(script_file, "rb") as given:
            stdin = subprocess.DEVNULL if script.how == "file" else given
            try:
                done = subprocess.run(command, cwd=work, stdin=stdin,
                                      capture_output=True, timeout=timeout)
                status, stdout, stderr = (done.returncode, done.stdout,
                                          done.stderr)
            except subprocess.TimeoutExpired as expired:
                status = "timeout"
                stdout = expired.stdout or b""
                stderr = expired.stderr or b""
        return Outcome(status, stdout, stderr, collect_files(work))


def first_difference(old, new):
    """Where two byte strings first differ, in words."""
    at = next((i for i, (a, b) in enumerate(zip(old, new)) if a != b),
              min(len(old), len(new)))
    return f"from byte {at}, {len(old)} vs {len(new)} bytes"


def show_path(path):
    """A relative path (bytes) for a message."""
    return ascii(os.fsdecode(path))


def differences(old, new):
    """What differs between two outcomes, as short phrases."""
    found = []
    if old.status == "timeout" or new.status == "timeout":
        found.append(f"timed out (status {old.status} vs {new.status})")
    elif old.status != new.status:
        found.append(f"exit status {old.status} vs {new.status}")
    for stream in ("stdout", "stderr"):
        old_text, new_text = getattr(old, stream), getattr(new, stream)
        if old_text != new_text:
            found.append(f"{stream} {first_difference(old_text, new_text)}")
    only_old = sorted(set(old.files) - set(new.files))
    only_new = sorted(set(new.files) - set(old.files))
    if only_old:
        found.append("only old wrote " + ", ".join(map(show_path, only_old)))
    if only_new:
        found.append("only new wrote " + ", ".join(map(show_path, only_new)))
    for path in sorted(set(old.files) & set(new.files)):
        old_data, new_data = old.files[path], new.files[path]
        if old_data is None or new_data is None:
            if old_data is not new_data:
                found.append(f"{show_path(path)} is a folder in one run only")
        elif old_data != new_data:
            found.append(f"file {show_path(path)} "
                         f"{first_difference(old_data, new_data)}")
    return found


def save_outcome(folder, driver, script, outcome):
    """Writes what one run printed and wrote under folder, with the script
    beside the working directory as the run had it."""
    folder.mkdir(parents=True)
    Path(folder, "script.txt").write_bytes(script.text)
    arguments = script.arguments("../script.txt")
    Path(folder, "command").write_text(
        " ".join([driver] + arguments)
        + ("" if script.how == "file" else " < ../script.txt") + "\n")
    Path(folder, "status").write_text(f"{outcome.status}\n")
    Path(folder, "stdout").write_bytes(outcome.stdout)
    Path(folder, "stderr").write_bytes(outcome.stderr)
    files = Path(folder, "work")
    files.mkdir()
    for path, data in sorted(outcome.files.items()):
        target = Path(os.fsdecode(os.path.join(os.fsencode(files), path)))
        if data is None:
            target.mkdir(parents=True, exist_ok=True)
        else:
            target.parent.mkdir(parents=True, exist_ok=True)
            target.write_bytes(data)


def check_script(args, number):
    """Runs script `number` with both drivers; returns what differs."""
    script = generate_script(args.seed, number)
    old = run_driver(args.old, script, args.timeout)
    new = run_driver(args.new, script, args.timeout)
    found = differences(old, new)
    if args.keep:
        name = f"script-{number:04d}"
        Path(args.keep, name + ".txt").write_bytes(script.text)
        shutil.rmtree(Path(args.keep, name), ignore_errors=True)  # stale
        if found:
            save_outcome(Path(args.keep, name, "old"), args.old, script, old)
            save_outcome(Path(args.keep, name, "new"), args.new, script, new)
    return found


def parse_arguments(argv):
    """The command line."""
    parser = argparse.ArgumentParser(
        description="Runs two builds of trafficsim-headless on the same "
                    "random scripts and reports every difference.")
    parser.add_argument("old", help="the driver to compare against")
    parser.add_argument("new", help="the driver under test")
    parser.add_argument("--scripts", type=int, default=200, metavar="N",
                        help="how many scripts to run (default 200)")
    parser.add_argument("--seed", type=int, default=1, metavar="S",
                        help="seed of the script set (default 1)")
    parser.add_argument("--keep", metavar="DIR",
                        help="save the scripts, and both runs' output where "
                             "they differ, in DIR")
    parser.add_argument("--only", type=int, metavar="I",
                        help="run script I of the set alone")
    parser.add_argument("--show", type=int, metavar="I",
                        help="print script I of the set and exit")
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1,
                        metavar="J", help="scripts run at once "
                                          "(default: the number of CPUs)")
    parser.add_argument("--timeout", type=float, default=120,
                        metavar="SECONDS",
                        help="time limit of one run (default 120)")
    return parser.parse_args(argv)


def main(argv):
    """Runs the comparison; 0 when nothing differs, 1 otherwise."""
    args = parse_arguments(argv)
    if args.show is not None:
        sys.stdout.buffer.write(generate_script(args.seed, args.show).text)
        return 0
    args.old = os.path.abspath(args.old)
    args.new = os.path.abspath(args.new)
    if args.keep:
        Path(args.keep).mkdir(parents=True, exist_ok=True)
    numbers = ([args.only] if args.only is not None
               else range(1, args.scripts + 1))
    differing = 0
    with concurrent.futures.ThreadPoolExecutor(max(1, args.jobs)) as pool:
        results = pool.map(lambda number: check_script(args, number), numbers)
        for number, found in zip(numbers, results):
            if found:
                differing += 1
                print(f"script {number}: " + "; ".join(found), flush=True)
    print(f"differential: {len(numbers)} scripts, {differing} differences "
          f"(old={args.old}, new={args.new})")
    return 0 if differing == 0 else 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
