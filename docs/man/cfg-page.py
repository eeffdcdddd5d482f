#!/usr/bin/env python3
"""Writes SmtpProxyAService.cfg(5) from docs/configuration.md, so that the
manual page and the reference never differ: the introduction, the map
file's format, every key table and the refresh rules.

usage: cfg-page.py configuration.md VERSION OUTPUT"""
import re
import sys

# (section of configuration.md, the page's section heading)
SECTIONS = [
    ("The map file", "FORMAT"),
    ("Keys", "KEYS"),
    ("Refresh (SIGHUP)", "REFRESH"),
]


def escape(text):
    """roff text: backslashes, dashes and a leading dot or quote."""
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return text


def inline(text):
    """Markdown inline markup to roff: `code` and **strong** in bold, a link by its text."""
    text = re.sub(r"\*\*(.+?)\*\*", "\x01\\1\x02", text)
    out = []
    for i, piece in enumerate(re.split(r"(`[^`]*`)", text)):
        if i % 2:
            out.append("\\fB" + escape(piece[1:-1]) + "\\fR")
            continue
        piece = re.sub(r"\[([^\]]+)\]\([^)]+\)", r"\1", piece)
        piece = escape(piece)
        out.append(piece)
    line = "".join(out).replace("\x01", "\\fB").replace("\x02", "\\fR")
    if line[:1] in (".", "'"):
        line = "\\&" + line
    return line


def table(rows):
    """A key table: one tagged paragraph per key, its type, default and the rest below."""
    header = [c.strip() for c in rows[0].strip("|").split("|")]
    out = []
    for row in rows[2:]:
        cells = [c.strip() for c in row.strip().strip("|").split("|")]
        if header[0] == "key":
            out.append(".TP")
            out.append(inline(cells[0]))
            facts = [f"{name}: {inline(cell)}" for name, cell in zip(header[1:4], cells[1:4])]
            out.append("; ".join(facts) + ".")
            if len(cells) > 4:
                out.append(".br")
                out.append(inline(cells[4]))
        else:
            out.append(".TP")
            out.append(inline(cells[0]))
            out.append(inline(" ".join(cells[1:])))
    return out


def body(lines):
    """Paragraphs, bullet lists, code blocks, tables and subheadings."""
    out = []
    i = 0
    while i < len(lines):
        line = lines[i]
        if line.startswith("```"):
            block = []
            i += 1
            while not lines[i].startswith("```"):
                block.append(lines[i])
                i += 1
            out += [".PP", ".nf", ".RS 4"] + [("\\&" + escape(b)) for b in block] + [".RE", ".fi"]
            i += 1
        elif line.startswith("### "):
            out += [".SS " + inline(line[4:])]
            i += 1
        elif line.startswith("|"):
            rows = []
            while i < len(lines) and lines[i].startswith("|"):
                rows.append(lines[i])
                i += 1
            out += table(rows)
        elif line.startswith("- "):
            item = [line[2:]]
            i += 1
            while i < len(lines) and lines[i].startswith("  ") and lines[i].strip():
                item.append(lines[i].strip())
                i += 1
            out += [".IP \\(bu 2", inline(" ".join(item))]
        elif line.strip():
            para = []
            while i < len(lines) and lines[i].strip() and not re.match(r"(```|### |\||- )", lines[i]):
                para.append(lines[i].strip())
                i += 1
            out += [".PP", inline(" ".join(para))]
        else:
            i += 1
    return out


def sections(text):
    """{heading: [lines]} of the ## sections, and the lines before the first."""
    pieces = re.split(r"^## (.*)$", text, flags=re.M)
    intro = pieces[0].split("\n", 1)[1]  # past the title
    return intro.splitlines(), {pieces[i]: pieces[i + 1].splitlines() for i in range(1, len(pieces), 2)}


def page(text, version):
    intro, named = sections(text)
    out = [
        f'.TH SMTPPROXYASERVICE.CFG 5 "2026" "smtpproxy {version}" "File Formats"',
        ".\\\" Generated from docs/configuration.md by docs/man/cfg-page.py: edit that file.",
        ".SH NAME",
        "SmtpProxyAService.cfg \\- map file of the SMTP proxy module of aservice\\-host",
        ".SH SYNOPSIS",
        ".I /etc/aservice/SmtpProxyAService.cfg",
        ".SH DESCRIPTION",
    ]
    out += body(intro)
    for name, heading in SECTIONS:
        out += [".SH " + heading] + body(named[name])
    out += [
        ".SH FILES",
        ".TP",
        ".I /etc/aservice/SmtpProxyAService.cfg",
        "the map file the systemd unit names (an installation under another prefix: \\fIPREFIX\\fB/etc/aservice\\fR).",
        ".TP",
        ".I /usr/share/doc/smtpproxy/configuration.md",
        "the reference this page is made from, with the site option file \\fBoption.dat\\fR, the log file and the NSS database.",
        ".SH SEE ALSO",
        ".BR aservice\\-host (8),",
        ".BR relay\\-sink (1)",
    ]
    return "\n".join(out) + "\n"


def main():
    source, version, output = sys.argv[1:]
    with open(source, encoding="utf-8") as f:
        text = f.read()
    with open(output, "w", encoding="utf-8") as f:
        f.write(page(text, version))


if __name__ == "__main__":
    main()
