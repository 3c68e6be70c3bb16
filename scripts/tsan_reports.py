"""Reads ThreadSanitizer's report files (log_path=...) and prints the reports
that concern this project: those with a stack frame in the extension module
or in the project's own sources. The interpreter under the sanitizer is
instrumented but NumPy is not, and neither is ours to fix, so a report whose
stacks stay wholly inside them is only counted. Exits 1 when a report
concerns the project.

    python scripts/tsan_reports.py REPO_ROOT LOG_FILE...
"""

import re
import sys

SEPARATOR = "=================="
FRAME = re.compile(r"^\s*#\d+ ")


def reports(text):
    """The reports of one file, each the text between two separator lines."""
    out, current = [], None
    for line in text.splitlines():
        if line.strip() == SEPARATOR:
            if current is not None and any("ThreadSanitizer" in l for l in current):
                out.append("\n".join(current))
            current = []
        elif current is not None:
            current.append(line)
    return out


def concerns_project(report, sources):
    for line in report.splitlines():
        if FRAME.match(line) and ("(cy_engine." in line or any(s in line for s in sources)):
            return True
    return False


def main():
    root, files = sys.argv[1].rstrip("/"), sys.argv[2:]
    sources = [f"{root}/engine/", f"{root}/binding/"]
    ours, others = [], 0
    for name in files:
        with open(name, errors="replace") as f:
            for report in reports(f.read()):
                if concerns_project(report, sources):
                    ours.append((name, report))
                else:
                    others += 1
    for name, report in ours:
        print(f"{SEPARATOR} {name}\n{report}")
    print(f"ThreadSanitizer: {len(ours)} reports through the module, {others} elsewhere (ignored), "
          f"{len(files)} files")
    return 1 if ours else 0


if __name__ == "__main__":
    sys.exit(main())
