"""The folders of src/ and host/ as layers: no two folders include each other,
and no folder includes one above it in the layer list of docs/architecture.md
(its fenced block under "The intended order", lowest first). The list is read
from the page itself, so the page and the includes cannot drift apart."""
import collections
import re
from pathlib import Path

import pytest
from conftest import SOURCE_DIR

ARCHITECTURE = SOURCE_DIR / "docs" / "architecture.md"

# Includes that go upward against the list, by (folder, folder included), and
# so the pairs of folders they make; docs/architecture.md ("What goes against
# it today") lists the same. None are left. An entry added here is taken out
# when its include goes; the test fails on an entry that no longer occurs.
KNOWN_UPWARD = set()

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def read_layers(page):
    """The fenced block after the heading "The intended order": one line per
    layer, lowest first, folders separated by blanks."""
    text = page.read_text()
    m = re.search(r"^#+ The intended order\n(.*?)^```\n(.*?)^```", text, re.M | re.S)
    assert m, f"{page}: no fenced layer list under 'The intended order'"
    return [line.split() for line in m.group(2).splitlines() if line.strip()]


def folder_of(rel):
    """The layer folder of a file, by its path from the top of the tree."""
    parts = rel.parts
    if parts[0] == "host":
        return "host"
    if parts[1] == "platform":
        return "platform" if len(parts) == 3 else "platform/" + parts[2]
    return parts[1]


def include_edges(root):
    """{(folder, folder included): {(file, header)}} over the quoted includes
    of src/ and host/, and the includes of a src/ header not by its path from
    src/ (a bare name found beside the including file)."""
    root = Path(root)
    files = [p for top in ("src", "host") for p in (root / top).rglob("*")
             if p.suffix in (".h", ".cpp") and p.is_file()]
    edges = collections.defaultdict(set)
    not_by_path = []
    for p in files:
        rel = p.relative_to(root)
        for h in INCLUDE.findall(p.read_text(errors="replace")):
            if (root / "src" / h).is_file():
                target = root / "src" / h
            elif (p.parent / h).is_file():
                target = p.parent / h
                if rel.parts[0] == "src":
                    not_by_path.append((str(rel), h))
            else:
                continue  # a system or third-party header
            a, b = folder_of(rel), folder_of(target.relative_to(root))
            if a != b:
                edges[a, b].add((str(rel), h))
    return edges, not_by_path


def violations(edges, layers, known):
    """What goes against the layer list: ('pair', a, b) for two folders that
    include each other, ('up', a, b) for an include of a folder on the same or
    a later line, ('inner', a, b) for an include of a platform folder's inner
    header from outside the platform, ('host', a, b) for the host and a module
    folder including each other. Known upward includes (and the pairs they
    make) are left out."""
    rank = {f: i for i, line in enumerate(layers) for f in line}
    found = set()
    for (a, b) in edges:
        if (a, b) in known:
            continue
        if (b, a) in edges and (b, a) not in known:
            found.add(("pair",) + tuple(sorted((a, b))))
        if "host" in (a, b):
            other = b if a == "host" else a
            if not other.startswith("platform"):
                found.add(("host", a, b))
            elif a == "host" and other != "platform":
                found.add(("inner", a, b))
            continue
        if b.startswith("platform/") and not a.startswith("platform"):
            found.add(("inner", a, b))
        if rank[b] >= rank[a]:
            found.add(("up", a, b))
    return found


def test_layer_list_names_every_folder_once():
    layers = read_layers(ARCHITECTURE)
    listed = [f for line in layers for f in line]
    assert len(listed) == len(set(listed)), listed
    on_disk = {folder_of(p.relative_to(SOURCE_DIR)) for p in (SOURCE_DIR / "src").rglob("*")
               if p.suffix in (".h", ".cpp")}
    assert on_disk == set(listed), (sorted(on_disk - set(listed)), sorted(set(listed) - on_disk))


def test_folders_include_only_layers_below_them():
    layers = read_layers(ARCHITECTURE)
    edges, not_by_path = include_edges(SOURCE_DIR)
    found = violations(edges, layers, KNOWN_UPWARD)
    detail = {v: sorted(edges[v[1], v[2]] | edges.get((v[2], v[1]), set())) for v in found}
    assert not found, detail
    assert not not_by_path, f"headers of src/ are included by their path from src/: {not_by_path}"
    stale = {k for k in KNOWN_UPWARD if k not in edges}
    assert not stale, f"known upward includes that no longer occur: {stale}"


LAYERS = [["platform"], ["platform/runtime"], ["config", "certs"], ["session"], ["smtp"]]


@pytest.mark.parametrize("files, expected", [
    # One folder above another, each way: a pair, and the upward half.
    ({"src/session/Er.h": '#include "smtp/Steps.h"', "src/smtp/Steps.h": '#include "session/Er.h"'},
     {("pair", "session", "smtp"), ("up", "session", "smtp")}),
    # An include of a folder two lines up, none back.
    ({"src/config/CField.cpp": '#include "smtp/Steps.h"', "src/smtp/Steps.h": ""},
     {("up", "config", "smtp")}),
    # Two folders of one line.
    ({"src/config/CField.cpp": '#include "certs/Map.h"', "src/certs/Map.h": ""},
     {("up", "config", "certs")}),
    # A platform folder's inner header from a module folder.
    ({"src/smtp/Steps.cpp": '#include "platform/runtime/Ops.h"', "src/platform/runtime/Ops.h": ""},
     {("inner", "smtp", "platform/runtime")}),
    # The host and a module folder.
    ({"host/main.cpp": '#include "session/Er.h"', "src/session/Er.h": ""},
     {("host", "host", "session")}),
    # Downward includes, the platform's own headers from the host, and a
    # header the tree does not hold: nothing.
    ({"src/smtp/Steps.cpp": '#include "session/Er.h"\n#include "platform/GDisp.h"\n#include "asio.hpp"',
      "src/session/Er.h": '#include "platform/GDisp.h"', "src/platform/GDisp.h": "",
      "host/main.cpp": '#include "platform/GDisp.h"\n#include "HostLog.h"', "host/HostLog.h": ""},
     set()),
])
def test_checker_finds_what_goes_against_the_list(tmp_path, files, expected):
    for name, text in files.items():
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text(text + "\n")
    (tmp_path / "host").mkdir(exist_ok=True)
    edges, _ = include_edges(tmp_path)
    assert violations(edges, LAYERS, set()) == expected


def test_checker_finds_a_bare_name_beside_the_file(tmp_path):
    (tmp_path / "src/smtp").mkdir(parents=True)
    (tmp_path / "host").mkdir()
    (tmp_path / "src/smtp/Steps.cpp").write_text('#include "Steps.h"\n#include "smtp/Steps.h"\n')
    (tmp_path / "src/smtp/Steps.h").write_text("")
    _, not_by_path = include_edges(tmp_path)
    assert not_by_path == [("src/smtp/Steps.cpp", "Steps.h")]


if __name__ == "__main__":
    # Every include between folders, for docs/architecture.md.
    found_edges, _ = include_edges(SOURCE_DIR)
    for (a, b), where in sorted(found_edges.items()):
        both = " (both ways)" if (b, a) in found_edges else ""
        print(f"{a} -> {b}: {len(where)}{both}: " + ", ".join(sorted({h for _, h in where})))
