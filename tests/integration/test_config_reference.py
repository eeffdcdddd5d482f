"""docs/configuration.md against the module: every key the field table reads
is documented with the type its reader gives, every documented key is one the
module knows, and the examples the reference gives read without a finding."""
import os
import re
import subprocess
from conftest import HOST_BIN, SOURCE_DIR, host_env, run_host
from proxy_fixture import MODULE

REFERENCE = SOURCE_DIR / "docs" / "configuration.md"
FIELD_TABLE = SOURCE_DIR / "src" / "service" / "ProxyConfig.cpp"
# The field table's readers and the type the reference gives their keys.
READER_TYPES = {
    "Text": {"text", "comma list"},
    "Int": {"integer"},
    "Unsigned": {"integer"},
    "Port": {"port"},
    "Flag": {"flag"},
    "List": {"list"},
}
# Keys read outside the typed readers: LdapUrl rewrites LdapHost and BaseDN.
OTHER_KEYS = {"LdapUrl", "LdapHost", "BaseDN", "DefaultDomain"}
# Keys whose value the module replaces and so has no example.
NO_EXAMPLE = {"LdapHost", "BaseDN"}


def field_table():
    """{key: reader} of ProxyConfig_ReferenceCField."""
    source = FIELD_TABLE.read_text()
    keys = {key: reader for reader, key in re.findall(r"\b(Text|Int|Unsigned|Port|Flag|List)\(\"(\w+)\"", source)}
    known = re.search(r"vKnown = \{([^}]*)\}", source)
    assert known, "the list of keys read outside the typed readers"
    for key in re.findall(r"\"(\w+)\"", known.group(1)):
        keys.setdefault(key, "Text")
    return keys


def documented():
    """[(key, type, row)] of the tables under "## Keys"."""
    text = REFERENCE.read_text()
    section = text.split("\n## Keys\n", 1)[1].split("\n## ", 1)[0]
    rows = []
    for line in section.splitlines():
        m = re.match(r"\| `(\w+)` \| ([^|]+?) \|", line)
        if m:
            rows.append((m.group(1), m.group(2), line))
    return rows


def test_every_key_of_the_field_table_is_documented_once_with_its_type():
    table = field_table()
    assert OTHER_KEYS <= set(table)
    rows = documented()
    keys = [key for key, _, _ in rows]
    assert sorted(k for k in set(keys) if keys.count(k) > 1) == [], "documented more than once"
    assert sorted(set(table) - set(keys)) == [], "read by the module but not in docs/configuration.md"
    assert sorted(set(keys) - set(table)) == [], "documented but not read by the module"
    wrong = [(key, kind, table[key]) for key, kind, _ in rows if kind not in READER_TYPES[table[key]]]
    assert wrong == [], "documented type differs from the reader's"


def test_every_key_of_the_reference_tables_has_an_example():
    effective = [(key, row) for key, _, row in documented() if row.count("|") > 4 and key not in NO_EXAMPLE]
    missing = [key for key, row in effective if f"`smtp:{key} " not in row]
    assert missing == []


def test_the_documented_keys_and_examples_read_without_a_finding(tmp_path):
    """The module knows every documented spelling, and the examples' numbers
    (within their ranges) and relays parse. (Files the examples name need not exist: those findings are
    not looked at.)"""
    log_dir = tmp_path / "log"
    log_dir.mkdir()
    lines = []
    for key, _, row in documented():
        example = re.search(rf"`smtp:{key} ([^`]+)`", row)
        # A number's default is given with its range: "900 (0 to 604800)".
        default = re.match(r"-?\d+(?= \(-?\d+ to \d+\)$)|", row.split("|")[3].strip().strip("`")).group(0)
        value = example.group(1) if example else default or "x"
        if key == "LogDir":
            value = str(log_dir)
        elif key == "SSLEnable":
            value = "no"  # no TLS set-up from a database that is not there
        lines.append(f"t:{key} {value}")
    config = tmp_path / "SmtpProxyAService.cfg"
    config.write_text("\n".join(lines) + "\n")
    _, out = run_host([str(HOST_BIN), "--check-config", "--module", str(MODULE), "--instance", f"{config}|t"])
    findings = [line for line in out if "Config error:" in line or "CField warning" in line]
    bad = [line for line in findings if re.search(r"unknown key|is not a number|out of range|skipped|syntax|quote",
                                                  line)]
    assert bad == [], "\n".join(out)


CFG_PAGE = HOST_BIN.parent.parent / "docs" / "man" / "SmtpProxyAService.cfg.5"


def page_keys():
    """The keys SmtpProxyAService.cfg(5) describes: the tags of its KEYS section."""
    page = CFG_PAGE.read_text()
    keys = page.split("\n.SH KEYS\n", 1)[1].split("\n.SH ", 1)[0]
    return re.findall(r"^\.TP\n\\fB(\w+)\\fR$", keys, re.M)


def test_the_manual_page_describes_exactly_the_documented_keys_once():
    """The page is made from docs/configuration.md at build time: every key of
    the reference's tables is a tagged paragraph of its KEYS section, with its
    type and default, and nothing else is."""
    keys = page_keys()
    rows = documented()
    assert sorted(keys) == sorted(key for key, _, _ in rows)
    page = CFG_PAGE.read_text()
    for key, kind, row in rows:
        default = row.split("|")[3].strip()
        facts = re.search(rf"^\.TP\n\\fB{key}\\fR\ntype: (.*?); default: ", page, re.M)
        assert facts and facts.group(1) == kind, key
        # The default as written, its code spans in bold.
        plain = re.sub(r"`([^`]*)`", r"\1", default).replace("-", "\\-")
        assert plain in re.sub(r"\\f[BR]", "", page.split(facts.group(0), 1)[1].split("\n", 1)[0]), key


def test_the_manual_page_reads_without_a_warning_and_names_the_version():
    page = CFG_PAGE.read_text()
    version = subprocess.run([str(HOST_BIN), "--version"], capture_output=True, text=True, env=host_env(),
                             check=True).stdout.split()[-1]
    assert re.match(r'\.TH SMTPPROXYASERVICE\.CFG 5 "[^"]*" "smtpproxy (\S+)"', page).group(1) == version
    proc = subprocess.run(["groff", "-man", "-ww", "-z", "-Tutf8", str(CFG_PAGE)], capture_output=True,
                          text=True, env=dict(os.environ, LC_ALL="C.UTF-8"))
    assert (proc.returncode, proc.stderr) == (0, "")
    # No markdown is left: backticks, ** and link targets are translated.
    text = subprocess.run(["groff", "-man", "-Tutf8", str(CFG_PAGE)], capture_output=True, text=True,
                          env=dict(os.environ, LC_ALL="C.UTF-8")).stdout
    assert not re.search(r"`|\*\*|\]\(", text)
