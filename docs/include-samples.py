#!/usr/bin/env python3
"""Expands the sample includes of the guide pages.

A line of its own

    {{ include examples/getting-started.c }}

becomes a fenced code block holding that file, and

    {{ include examples/getting-started.c#query }}

the lines between the markers "sample-begin: query" and "sample-end: query"
in it (in whatever comment the language has), de-indented. The file's "#!"
line and every marker line are left out.

usage: include-samples.py OUTPUT_DIR SAMPLES_DIR PAGE...
       include-samples.py --check CONFIG TESTED_SAMPLE... -- PAGE...
       include-samples.py --readme README TESTED_SAMPLE...

The second form fails when a page holds a code block of a programming
language written inline (it would not be compiled or run), includes a
sample that no test runs, or is missing from the content_files of the
gi-docgen CONFIG (or CONFIG lists a page that is not given). The third
fails when a code block of a programming language in README is not, line
for line, a tested sample or one of its regions: the README's examples
are copies of what the tests run.
"""

import os
import re
import sys
import textwrap

INCLUDE = re.compile(r'^\{\{\s*include\s+(\S+?)(?:#([\w-]+))?\s*\}\}\s*$')
MARKER = re.compile(r'sample-(begin|end):\s*([\w-]+)')
FENCE_LANGUAGES = {'.c': 'c', '.py': 'python', '.js': 'js', '.vala': 'vala', '.sh': 'sh'}
# Code in these languages must come from a sample; shell sessions, SQL and
# plain text may stand in a page as they are.
PROGRAM_FENCES = {'c', 'python', 'py', 'js', 'javascript', 'vala'}


def sample_lines(path, region):
    with open(path, encoding='utf-8') as sample:
        lines = sample.read().splitlines()
    if lines and lines[0].startswith('#!'):
        lines = lines[1:]
    if region is not None:
        begin = end = None
        for number, line in enumerate(lines):
            marker = MARKER.search(line)
            if marker and marker.group(2) == region:
                if marker.group(1) == 'begin':
                    begin = number
                else:
                    end = number
        if begin is None or end is None or end < begin:
            raise SystemExit(f'{path}: no region "{region}"')
        lines = lines[begin + 1:end]
    kept = '\n'.join(line for line in lines if not MARKER.search(line))
    return textwrap.dedent(kept).strip('\n')


def expand(page, samples_dir):
    expanded = []
    with open(page, encoding='utf-8') as text:
        for line in text:
            include = INCLUDE.match(line)
            if include is None:
                expanded.append(line)
                continue
            path = os.path.join(samples_dir, os.path.relpath(include.group(1), 'examples'))
            language = FENCE_LANGUAGES.get(os.path.splitext(path)[1], '')
            expanded.append(f'```{language}\n{sample_lines(path, include.group(2))}\n```\n')
    return ''.join(expanded)


def check(page, tested):
    problems = []
    inside = False
    with open(page, encoding='utf-8') as text:
        for number, line in enumerate(text, 1):
            if line.startswith('```'):
                language = line[3:].strip().lower()
                if not inside and language in PROGRAM_FENCES:
                    problems.append(f'{page}:{number}: a {language} block written inline; '
                                    'keep it in docs/examples/ and include it')
                inside = not inside
                continue
            include = INCLUDE.match(line)
            if include is not None and os.path.basename(include.group(1)) not in tested:
                problems.append(f'{page}:{number}: {include.group(1)} is run by no test')
    return problems


def check_content_files(config, pages):
    with open(config, encoding='utf-8') as text:
        listed = re.search(r'content_files\s*=\s*\[([^]]*)\]', text.read())
    configured = set(re.findall(r'"([^"]+)"', listed.group(1))) if listed else set()
    given = {os.path.basename(page) for page in pages}
    return ([f'{config}: content_files lacks {page}' for page in sorted(given - configured)] +
            [f'{config}: content_files has {page}, which is not a guide page'
             for page in sorted(configured - given)])


def sample_texts(path):
    """The whole sample and each of its regions, as a page shows them."""
    with open(path, encoding='utf-8') as sample:
        regions = {marker.group(2) for marker in MARKER.finditer(sample.read())}
    return {sample_lines(path, None)} | {sample_lines(path, region) for region in regions}


def check_readme(readme, samples):
    shown = set().union(*(sample_texts(path) for path in samples))
    problems = []
    fence = None  # (line number, language, lines) inside a code block
    with open(readme, encoding='utf-8') as text:
        for number, line in enumerate(text, 1):
            if not line.startswith('```'):
                if fence is not None:
                    fence[2].append(line.rstrip('\n'))
                continue
            if fence is None:
                fence = (number, line[3:].strip().lower(), [])
                continue
            start, language, lines = fence
            fence = None
            if language in PROGRAM_FENCES and textwrap.dedent('\n'.join(lines)).strip('\n') not in shown:
                problems.append(f'{readme}:{start}: a {language} block that is no tested sample nor a region of one')
    return problems


def main(argv):
    if argv[:1] == ['--readme']:
        problems = check_readme(argv[1], argv[2:])
        print('\n'.join(problems) if problems else f'{argv[1]}: every code example is a tested sample')
        return 1 if problems else 0

    if argv[:1] == ['--check']:
        separator = argv.index('--')
        tested = {os.path.basename(path) for path in argv[2:separator]}
        pages = argv[separator + 1:]
        problems = check_content_files(argv[1], pages)
        problems += [problem for page in pages for problem in check(page, tested)]
        print('\n'.join(problems) if problems else
              f'{len(pages)} pages: every code sample is a tested file')
        return 1 if problems else 0

    output_dir, samples_dir, pages = argv[0], argv[1], argv[2:]
    for page in pages:
        with open(os.path.join(output_dir, os.path.basename(page)), 'w', encoding='utf-8') as out:
            out.write(expand(page, samples_dir))
    return 0


if __name__ == '__main__':
    sys.exit(main(sys.argv[1:]))
