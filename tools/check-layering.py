#!/usr/bin/env python3
"""Checks that every include points down the library floors.

The floors and the floor of each core file are kept in tools/layering.table
(read its opening comment). A file may include files of its own floor and of
lower floors; tests/, bench/ and fuzz/ may include anything; External/ includes
nothing of ours. Exits 1 and names each offending include otherwise.

Inside DedicatedServer/ it also names the pairs of files that include each other
(A's header or source includes B.h and B's includes A.h): such a pair is one
piece split over two files, and fails the check.

Usage: check-layering.py [--root DIR] [--table FILE]
"""
import argparse
import os
import re
import sys

# The folder whose files may not include each other both ways.
BOTH_WAYS_FOLDER = "DedicatedServer"

SOURCE_SUFFIXES = (".h", ".hpp", ".hh", ".inl", ".inc", ".c", ".cc", ".cpp", ".cxx")
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*([<"])([^">]+)[">]')


class TableError(Exception):
    pass


def read_table(path):
    """Returns (floors, folder_floor, file_floor, free, isolated, split_folders).

    floors: floor names, lowest first; folder_floor: top folder -> floor name;
    file_floor: (folder, file name or stem) -> floor name."""
    floors, folder_floor, file_floor = [], {}, {}
    free, isolated, split = set(), set(), set()
    section = None
    with open(path, encoding="utf-8") as table:
        for number, raw in enumerate(table, 1):
            line = raw.split("#", 1)[0].strip()
            if not line:
                continue
            words = line.split()
            where = f"{path}:{number}"
            if words[0] == "floor":
                if len(words) < 2:
                    raise TableError(f"{where}: 'floor' needs a name")
                if words[1] in floors:
                    raise TableError(f"{where}: floor {words[1]} named twice")
                floors.append(words[1])
                for folder in words[2:]:
                    folder_floor[folder] = words[1]
            elif words[0] == "free":
                free.update(words[1:])
            elif words[0] == "isolated":
                isolated.update(words[1:])
            elif words[0] == "split":
                split.update(words[1:])
            elif words[0].endswith(":") and len(words) == 1:
                section = words[0][:-1]
                if "/" not in section:
                    raise TableError(f"{where}: a file section is written <Folder>/<floor>:")
                folder, floor = section.split("/", 1)
                if floor not in floors:
                    raise TableError(f"{where}: floor {floor} is not declared above")
                section = (folder, floor)
            else:
                if section is None:
                    raise TableError(f"{where}: file names before any <Folder>/<floor>: section")
                for name in words:
                    key = (section[0], name)
                    if key in file_floor:
                        raise TableError(f"{where}: {name} is given a floor twice")
                    file_floor[key] = section[1]
    return floors, folder_floor, file_floor, free, isolated, split


def floor_of(rel, tables, table_path, problems):
    """The floor name of a repository file, or None when it is free to include anything."""
    floors, folder_floor, file_floor, free, isolated, split = tables
    top = rel.split("/", 1)[0]
    if top in free:
        return None
    if top in isolated:
        return "isolated"
    if top in split:
        name = os.path.basename(rel)
        stem = os.path.splitext(name)[0]
        floor = file_floor.get((top, name)) or file_floor.get((top, stem)) or folder_floor.get(top)
        if floor is None:
            problems.add(f"{rel}: no floor for this file: add {stem} to {table_path} with its floor "
                         f"(under the matching {top}/<floor>: line)")
        return floor
    floor = folder_floor.get(top)
    if floor is None:
        problems.add(f"{rel}: top folder {top} has no floor: add it to a 'floor' line of {table_path} "
                     f"(or to 'free' or 'isolated')")
    return floor


def stem_of(rel):
    return os.path.splitext(os.path.basename(rel))[0]


def pairs_both_ways(includes):
    """The sorted stem pairs (A, B), A < B, where A includes B and B includes A.

    includes: set of (including file, included file), repository-relative."""
    seen = {}
    for source, target in includes:
        a, b = stem_of(source), stem_of(target)
        if a != b:
            seen.setdefault(a, set()).add(b)
    return sorted({tuple(sorted((a, b))) for a in seen for b in seen[a] if a in seen.get(b, ())})


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    here = os.path.dirname(os.path.abspath(__file__))
    parser.add_argument("--root", default=os.path.dirname(here))
    parser.add_argument("--table", default=None)
    args = parser.parse_args()
    root = os.path.abspath(args.root)
    table_path = args.table or os.path.join(root, "tools", "layering.table")
    shown_table = os.path.relpath(table_path, root)
    try:
        tables = read_table(table_path)
    except TableError as error:
        print(f"layering: {error}", file=sys.stderr)
        return 2
    floors = tables[0]
    rank = {name: index for index, name in enumerate(floors)}
    free = tables[3]

    problems = set()
    checked = 0
    inside_includes = set()  # (file, included file), both in BOTH_WAYS_FOLDER
    for top in sorted(os.listdir(root)):
        top_path = os.path.join(root, top)
        if top.startswith(".") or top.startswith("build") or top == "tools" or not os.path.isdir(top_path):
            continue
        if top in free:
            continue
        for folder, dirs, files in os.walk(top_path):
            dirs.sort()
            for name in sorted(files):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(folder, name)
                rel = os.path.relpath(path, root)
                floor = floor_of(rel, tables, shown_table, problems)
                if floor is None:
                    continue
                checked += 1
                with open(path, encoding="utf-8", errors="replace") as source:
                    for number, line in enumerate(source, 1):
                        match = INCLUDE_RE.match(line)
                        if not match:
                            continue
                        spelled = match.group(2)
                        target = None
                        if match.group(1) == '"':
                            local = os.path.normpath(os.path.join(folder, spelled))
                            if os.path.isfile(local):
                                target = local
                        if target is None and os.path.isfile(os.path.join(root, spelled)):
                            target = os.path.join(root, spelled)
                        if target is None:
                            continue  # a system or third-party header
                        target_rel = os.path.relpath(target, root)
                        if top == BOTH_WAYS_FOLDER and target_rel.split("/", 1)[0] == BOTH_WAYS_FOLDER:
                            inside_includes.add((rel, target_rel))
                        if target_rel.split("/", 1)[0] == top and floor == "isolated":
                            continue
                        target_floor = floor_of(target_rel, tables, shown_table, problems)
                        where = f"{rel}:{number}: #include \"{spelled}\""
                        if floor == "isolated":
                            problems.add(f"{where}: {top}/ depends on nothing of ours, "
                                         f"but this reaches {target_rel}")
                        elif target_floor is None:
                            problems.add(f"{where}: a library file may not include {target_rel} "
                                         f"(tests/, bench/ and fuzz/ sit above every floor)")
                        elif target_floor == "isolated":
                            continue
                        elif target_floor in rank and floor in rank and rank[target_floor] > rank[floor]:
                            problems.add(f"{where}: runs up a floor: this file is on floor '{floor}', "
                                         f"{target_rel} on the higher floor '{target_floor}'. Move the needed "
                                         f"piece down, pass it in from above, or include a lower header.")
    pairs = pairs_both_ways(inside_includes)
    if pairs:
        line = (f"{len(pairs)} include pairs inside {BOTH_WAYS_FOLDER}/ run both ways: "
                f"{', '.join(f'{a}-{b}' for a, b in pairs)}")
        problems.add(line + ". Give the lower file a narrow interface of what it needs, "
                     "or move the function to the file that owns the data.")
    for problem in sorted(problems):
        print(f"layering: {problem}", file=sys.stderr)
    if problems:
        print(f"layering: {len(problems)} problem(s) in {checked} files. Floors from the bottom: "
              f"{' < '.join(floors)}; they are kept in {shown_table}", file=sys.stderr)
        return 1
    print(f"layering: {checked} files, every include points down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
