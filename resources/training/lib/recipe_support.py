"""What every script recipe does the same way: its events on standard output, its settings file,
the stop file, the processor threads, files written whole, and the run's end."""
import argparse
import json
import os
import sys
import traceback

# Set before the numeric libraries load. The network's own threads do the parallel work; a
# second pool inside each of them would only fight over the cores.
os.environ.setdefault("OPENBLAS_NUM_THREADS", "1")

TOOLS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


class RecipeError(Exception):
    """A problem the user can mend; its text is the run's error."""


def emit(event, **fields):
    """One event line for the recipe runner."""
    print(json.dumps({"event": event, **fields}), flush=True)


def tools_file(*parts):
    """A file of the training tools folder this module belongs to."""
    return os.path.join(TOOLS, *parts)


class StopWatch:
    """The runner asks the script to end by creating the stop file."""

    def __init__(self, path):
        self.path = path
        self.seen = False

    def requested(self):
        if not self.seen and self.path and os.path.exists(self.path):
            self.seen = True
            emit("stopping")
        return self.seen


def processor_threads():
    """OMP_NUM_THREADS when set, else the cores this process may use that are not busy, at most
    8: the network's many small steps slow down badly when their threads wait for busy cores."""
    given = os.environ.get("OMP_NUM_THREADS", "").strip()
    if given.isdigit() and int(given) > 0:
        return int(given)
    cores = len(os.sched_getaffinity(0))
    return max(1, min(8, cores - round(os.getloadavg()[0])))


def use_processor_threads(torch):
    """Gives torch its threads; returns how many."""
    threads = processor_threads()
    torch.set_num_threads(threads)
    return threads


def write_json(path, value):
    """Whole or not at all: staged beside the target, then renamed."""
    with open(path + ".partial", "w", encoding="utf-8") as f:
        json.dump(value, f, indent=2)
    os.replace(path + ".partial", path)


def run(train):
    """The script's main: reads the settings file named by --settings, calls train(settings) and
    turns a RecipeError (or any other failure, its trace kept in the log) into the error event."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--settings", required=True)
    args = parser.parse_args()
    try:
        with open(args.settings, encoding="utf-8") as f:
            settings = json.load(f)
        train(settings)
    except RecipeError as e:
        emit("error", message=str(e))
        return 1
    except Exception as e:  # the run's error says what failed; the log keeps the trace
        traceback.print_exc()
        emit("error", message=f"{type(e).__name__}: {e}")
        return 1
    return 0


def main(train):
    sys.exit(run(train))
