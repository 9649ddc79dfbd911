#!/usr/bin/env python3
"""Manual pages against the tools' --help.

    man_options.py PAGE TOOL        every option and subcommand that TOOL's
                                    --help lists (and its subcommands') is
                                    in PAGE, and every option PAGE gives a
                                    heading to is one TOOL knows
    man_options.py --readme PAGE README
                                    every argument-string option of the
                                    README's table is in PAGE

Each mismatch is one line naming the option, the page and where the option
was (or was not) found, so that the page to update is obvious.
"""
import re
import subprocess
import sys


def help_text(tool, sub=None):
    cmd = [tool] + ([sub] if sub else []) + ["--help"]
    run = subprocess.run(cmd, capture_output=True, text=True, timeout=30)
    if run.returncode != 0:
        sys.exit(f"FAIL: `{' '.join(cmd)}` exited with {run.returncode}: {run.stderr.strip()}")
    return run.stdout


def parse_help(text):
    """Options and subcommands of one CLI11 help screen."""
    options, subcommands = set(), set()
    section = None
    for line in text.splitlines():
        if re.match(r"^[A-Z][A-Za-z ]*:$", line):
            section = line[:-1].lower()
            continue
        m = re.match(r"^  (-\S+)", line)
        if m and section and "option" in section:
            # "-l,--listen TEXT=...": names before the first blank, comma-separated.
            for name in m.group(1).split(","):
                if re.fullmatch(r"--?[A-Za-z0-9][A-Za-z0-9-]*", name):
                    options.add(name)
            continue
        m = re.match(r"^  ([a-z][a-z0-9-]*)\s", line)
        if m and section and section.startswith("subcommand"):
            subcommands.add(m.group(1))
    return options, subcommands


def page_words(page_text):
    """Options the page mentions anywhere, and those it gives a heading to
    (the line after .TP/.TQ/.IP)."""
    def names(line):
        found = set()
        for m in re.finditer(r"(?<![A-Za-z0-9\\-])\\-(\\-)?([A-Za-z0-9][A-Za-z0-9\\-]*)", line):
            long = m.group(1) is not None
            name = m.group(2).replace("\\-", "-")
            if long:
                found.add("--" + name)
            elif len(name) == 1:
                found.add("-" + name)
        return found

    mentioned, headed = set(), set()
    lines = page_text.splitlines()
    for i, line in enumerate(lines):
        mentioned |= names(line)
        if i > 0 and lines[i - 1].startswith((".TP", ".TQ", ".IP")):
            # Only the first word of a heading names an option of its own;
            # the rest is its value.
            first = re.match(r"^\.(?:B|BR|BI|IR)?\s*(\\-\S+?)(?=\s|\"|$)", line)
            if first:
                headed |= names(first.group(1))
    return mentioned, headed


def check_tool(page, tool):
    page_text = open(page, encoding="utf-8").read()
    name = tool.rsplit("/", 1)[-1]
    top_options, subcommands = parse_help(help_text(tool))
    where = {opt: f"`{name} --help`" for opt in top_options}
    for sub in sorted(subcommands):
        sub_options, _ = parse_help(help_text(tool, sub))
        for opt in sub_options:
            where.setdefault(opt, f"`{name} {sub} --help`")
    if not where:
        sys.exit(f"FAIL: no options found in `{name} --help`; has its format changed?")

    mentioned, headed = page_words(page_text)
    problems = []
    for opt in sorted(where):
        if opt not in mentioned:
            problems.append(f"{page}: option {opt} (listed by {where[opt]}) is not documented")
    for sub in sorted(subcommands):
        if not re.search(r"^\.(?:B|BR|SS|TP)?\s*\"?" + re.escape(sub) + r"\b", page_text, re.M):
            problems.append(f"{page}: subcommand {sub} (listed by `{name} --help`) is not documented")
    for opt in sorted(headed - set(where)):
        problems.append(f"{page}: documents option {opt}, which no --help of {name} lists")
    return problems


def check_readme(page, readme):
    page_text = open(page, encoding="utf-8").read()
    mentioned, _ = page_words(page_text)
    options = set()
    for line in open(readme, encoding="utf-8"):
        m = re.match(r"^\|\s*`(-[a-z]+)[ `]", line)
        if m:
            options.add(m.group(1))
    if len(options) < 5:
        sys.exit(f"FAIL: found only {sorted(options)} in the argument-string table of {readme}")
    problems = []
    for opt in sorted(options):
        # Argument-string options are words of their own ("-hn"), written
        # \-hn in roff; a long option of a tool would not match them.
        if not re.search(r"(?<![A-Za-z0-9\\-])" + re.escape(opt.replace("-", "\\-")) + r"(?![A-Za-z0-9])",
                         page_text):
            problems.append(f"{page}: argument-string option {opt} (in the table of {readme}) is not documented")
    return problems, options


def main():
    if len(sys.argv) == 4 and sys.argv[1] == "--readme":
        problems, options = check_readme(sys.argv[2], sys.argv[3])
        checked = f"{len(options)} argument-string options"
    elif len(sys.argv) == 3:
        problems = check_tool(sys.argv[1], sys.argv[2])
        checked = "options and subcommands"
    else:
        sys.exit(__doc__)
    for p in problems:
        print("FAIL:", p)
    if problems:
        sys.exit(1)
    print(f"ok: {sys.argv[-2] if len(sys.argv) == 3 else sys.argv[2]}: {checked} match")


if __name__ == "__main__":
    main()
