#!/usr/bin/env python3
"""Trees for the runs of the aarch64 and Windows builds (tests/cross_*.sh).

  cross_tree.py make ROOT [--windows-names]
      writes the sample tree: nested folders, an empty one, UTF-8 names, a
      large file, a read-only file, a link, fixed times; with
      --windows-names also names Windows cannot hold as they are (a colon,
      a trailing dot, a reserved device name, two names that differ in
      letter case only).
  cross_tree.py compare A B [--renames NOTES] [--no-links] [--no-modes]
      compares two trees entry by entry: type, size, content, modification
      time (to 100 ns, what Windows keeps), mode unless --no-modes, link
      targets unless --no-links (links are then expected to be missing in B).
      NOTES is the output of bench_remote_copy; its "umbenannt" notes say
      which name of A is expected under which name in B.
"""
import hashlib
import os
import re
import stat
import sys

TIMES = 1_600_000_000_123_456_789  # a fixed time with nanoseconds


def make(root, windows_names):
    files = {
        "index.html": b"<h1>Hallo</h1>\n",
        "Grüße/März.txt": "Umlaute äöü ß – and a dash\n".encode(),
        "deep/a/b/c/d/e.txt": b"deep\n",
        "big.bin": os.urandom(3 << 20),
        "readonly.txt": b"read only\n",
        "empty.txt": b"",
    }
    if windows_names:
        files.update({
            "odd/a:b.txt": b"colon\n",
            "odd/trailing.": b"trailing dot\n",
            "odd/CON": b"device name\n",
            "odd/Case": b"upper\n",
            "odd/case": b"lower\n",
        })
    for rel, data in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(root, "empty-folder"), exist_ok=True)
    os.symlink("index.html", os.path.join(root, "start.html"))
    os.chmod(os.path.join(root, "readonly.txt"), 0o444)
    # Times last, deepest first, so that creating children does not move them.
    entries = []
    for dirpath, dirnames, filenames in os.walk(root):
        for n in filenames + dirnames:
            entries.append(os.path.join(dirpath, n))
    for i, path in enumerate(sorted(entries, key=lambda p: -p.count(os.sep))):
        t = TIMES - i * 1_000_000_007
        os.utime(path, ns=(t, t), follow_symlinks=False)


def snapshot(root, with_links):
    out = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for n in sorted(dirnames + filenames):
            path = os.path.join(dirpath, n)
            rel = os.path.relpath(path, root)
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                if with_links:
                    out[rel] = ("link", os.readlink(path), None, None)
                continue
            mtime = st.st_mtime_ns // 100
            if stat.S_ISDIR(st.st_mode):
                out[rel] = ("dir", None, mtime, stat.S_IMODE(st.st_mode))
            else:
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                out[rel] = ("file", (st.st_size, digest), mtime, stat.S_IMODE(st.st_mode))
    return out


def renames_from(notes_path):
    renames = {}
    pattern = re.compile(r"^note \w+ i (?:Für Windows umbenannt|Renamed for Windows): (.*) -> (.*)$")
    with open(notes_path, encoding="utf-8") as f:
        for line in f:
            m = pattern.match(line.rstrip("\n"))
            if m:
                rel, new = m.group(1), m.group(2)
                renames[rel] = os.path.join(os.path.dirname(rel), new)
    return renames


def compare(a, b, renames, with_links, with_modes):
    left = snapshot(a, with_links)
    right = snapshot(b, with_links)
    expected = {}
    for rel, entry in left.items():
        # A renamed folder moves everything below it.
        parts = rel.split(os.sep)
        mapped = []
        for i in range(len(parts)):
            original = os.sep.join(parts[: i + 1])
            name = os.path.basename(renames.get(original, original))
            mapped.append(name)
        expected[os.sep.join(mapped)] = entry
    problems = []
    for rel in sorted(set(expected) | set(right)):
        want, got = expected.get(rel), right.get(rel)
        if want is None:
            problems.append(f"only in {b}: {rel}")
        elif got is None:
            problems.append(f"missing in {b}: {rel}")
        else:
            if want[0] != got[0] or want[1] != got[1]:
                problems.append(f"{rel}: {want[:2]} != {got[:2]}")
            if want[0] == "file" and want[2] != got[2]:
                problems.append(f"{rel}: time {want[2]} != {got[2]}")
            if with_modes and want[3] != got[3]:
                problems.append(f"{rel}: mode {oct(want[3] or 0)} != {oct(got[3] or 0)}")
    for p in problems:
        print("DIFF", p)
    print(f"{len(right)} entries compared, {len(problems)} differences")
    return not problems


def main(argv):
    if len(argv) >= 2 and argv[0] == "make":
        make(argv[1], "--windows-names" in argv)
        return 0
    if len(argv) >= 3 and argv[0] == "compare":
        renames = {}
        if "--renames" in argv:
            renames = renames_from(argv[argv.index("--renames") + 1])
        ok = compare(argv[1], argv[2], renames, "--no-links" not in argv, "--no-modes" not in argv)
        return 0 if ok else 1
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
