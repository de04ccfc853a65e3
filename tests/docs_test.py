"""The documentation keeps up with the sources: every KANDRELO_ setting that the
program reads is documented, a user's setting in the man page and in the README's
settings table, a setting for the tests only (KANDRELO_TEST_...) in
doc/contributing.md; and every relative link of README.md and doc/*.md leads
somewhere.

The settings are found by scanning src/ for the names it passes as string literals
(to environmentVariable and its kin), so a new one is caught without a list here.
KANDRELO_DOCS_ROOT points the checks at another copy of the tree.
"""

import glob
import os
import re
import unittest

ROOT = os.environ.get("KANDRELO_DOCS_ROOT",
                      os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def read(path):
    with open(os.path.join(ROOT, path), encoding="utf-8") as f:
        return f.read()


def settings_read_by_the_program():
    """Names of the form "KANDRELO_..." quoted in the sources under src/; build
    settings are macros there, never quoted, and so are not taken."""
    names = set()
    for path in glob.glob(os.path.join(ROOT, "src", "**", "*.*"), recursive=True):
        if path.endswith((".cpp", ".h", ".def")) and not path.endswith("_test.cpp"):
            with open(path, encoding="utf-8") as f:
                names.update(re.findall(r'"(KANDRELO_[A-Z0-9_]+)"', f.read()))
    return names


def for_tests_only(name):
    """Settings of kandrelo's own tests, which users are not to set, are named so."""
    return name.startswith("KANDRELO_TEST_")


def man_section(text, title):
    """The source of one .SH section of a man page."""
    m = re.search(r"^\.SH %s\n(.*?)(?=^\.SH |\Z)" % re.escape(title), text, re.M | re.S)
    return m.group(1) if m else ""


def markdown_section(text, title):
    """The text under one heading of a Markdown file, up to the next heading of
    the same or a higher level."""
    m = re.search(r"^(#+) %s\n" % re.escape(title), text, re.M)
    if not m:
        return ""
    rest = text[m.end():]
    end = re.search(r"^#{1,%d} " % len(m.group(1)), rest, re.M)
    return rest[:end.start()] if end else rest


def without_code(text):
    """Markdown with its fenced blocks and inline code taken out, where a link
    is no link."""
    text = re.sub(r"^```.*?^```", "", text, flags=re.M | re.S)
    return re.sub(r"`[^`\n]*`", "", text)


def slug(heading):
    """The anchor a Markdown renderer gives a heading: lower case, punctuation
    but hyphens and underscores left out, spaces as hyphens."""
    text = re.sub(r"[`*]", "", heading).strip().lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(text):
    """Every anchor of a Markdown file's headings; a repeated heading gets -1,
    -2, ... as renderers number them."""
    seen, out = {}, set()
    for heading in re.findall(r"^#+ (.+)$", without_code_blocks(text), re.M):
        base = slug(heading)
        n = seen.get(base, 0)
        seen[base] = n + 1
        out.add(base if n == 0 else "%s-%d" % (base, n))
    return out


def without_code_blocks(text):
    return re.sub(r"^```.*?^```", "", text, flags=re.M | re.S)


def broken_links(path):
    """The relative links of one Markdown file (path relative to ROOT) that lead
    to no file, or to no heading of it, each with the reason."""
    text = read(path)
    out = []
    for target in re.findall(r"\]\(([^)\s]+)\)", without_code(text)):
        if re.match(r"[a-z][a-z0-9+.-]*:", target):   # http:, https:, mailto:
            continue
        file_part, _, anchor = target.partition("#")
        linked = os.path.normpath(os.path.join(os.path.dirname(path), file_part)) \
            if file_part else path
        if not os.path.exists(os.path.join(ROOT, linked)):
            out.append("%s: %s: no such file" % (path, target))
        elif anchor:
            if not linked.endswith(".md"):
                out.append("%s: %s: an anchor into a file that is not Markdown" % (path, target))
            elif anchor not in anchors(read(linked)):
                out.append("%s: %s: no such heading in %s" % (path, target, linked))
    return out


class SettingsDocumented(unittest.TestCase):
    def setUp(self):
        settings = settings_read_by_the_program()
        self.users = {n for n in settings if not for_tests_only(n)}
        self.tests_only = settings - self.users
        # A scan that finds nothing would pass every check below.
        self.assertTrue(self.users, "no KANDRELO_ setting for users found under src/")

    def test_every_users_setting_is_in_the_man_page(self):
        environment = man_section(read("doc/kandrelo.1"), "ENVIRONMENT")
        self.assertTrue(environment, "doc/kandrelo.1 has no ENVIRONMENT section")
        # Names stand in the tags of the section's .TP entries.
        tags = "\n".join(re.findall(r"^\.TP\n(.*)$", environment, re.M))
        missing = sorted(n for n in self.users if not re.search(r"\b%s\b" % n, tags))
        self.assertEqual(missing, [], "not under ENVIRONMENT in doc/kandrelo.1")

    def test_the_readme_table_holds_every_users_setting_and_no_other(self):
        section = markdown_section(read("README.md"), "Settings")
        rows = [line.split("|")[1] for line in section.splitlines()
                if line.startswith("|") and line.count("|") >= 3]
        listed = set(re.findall(r"`(KANDRELO_[A-Z0-9_]+)`", "\n".join(rows)))
        self.assertEqual(sorted(self.users - listed), [],
                         "not in the first column of README.md's settings table")
        self.assertEqual(sorted(n for n in listed if for_tests_only(n)), [],
                         "settings for the tests only in README.md's settings table")

    def test_every_setting_for_the_tests_is_in_contributing(self):
        section = markdown_section(read("doc/contributing.md"), "Settings for tests only")
        self.assertTrue(section, "doc/contributing.md has no section Settings for tests only")
        named = set(re.findall(r"`(KANDRELO_[A-Z0-9_]+)`", section))
        self.assertEqual(sorted(self.tests_only - named), [],
                         "not under Settings for tests only in doc/contributing.md")


class LinksResolve(unittest.TestCase):
    def pages(self):
        return ["README.md"] + sorted(
            os.path.relpath(p, ROOT) for p in glob.glob(os.path.join(ROOT, "doc", "*.md")))

    def test_relative_links_lead_to_a_file_and_a_heading(self):
        self.assertGreater(len(self.pages()), 1, "no page found under doc/")
        broken = [b for page in self.pages() for b in broken_links(page)]
        self.assertEqual(broken, [])

    def test_the_readme_links_every_page(self):
        readme = read("README.md")
        unlinked = [p for p in self.pages()[1:] if "](%s)" % p not in readme]
        self.assertEqual(unlinked, [], "pages of doc/ the README does not link")


if __name__ == "__main__":
    unittest.main()
