#!/usr/bin/env python3
"""Writes an SPDX 2.3 bill of materials (<artifact>.spdx.json) beside each release artifact.

    tools/sbom.py --packages build/packages --linux-build build/linux-package \\
                  --windows-build build/windows --vendor Zelvant

Every artifact in the packages folder (*.deb, *.zip, *.exe, *.msi) is unpacked and each program
or library in it examined:

- what it links at run time: an ELF file's NEEDED entries, resolved through the dynamic
  linker's cache to the Debian packages that hold them, and theirs in turn, and for a program
  linked with Qt's GUI library the platform plugin Qt loads at start-up (libqxcb.so) with what
  it links; a PE file's DLL imports (the system's DLLs);
- for the project's own programs, what their build put into them from outside the source
  tree: the archives and start-up objects the linker took (the link run again with a map into
  a temporary file), e.g. the mingw-w64 runtime, winpthreads and the GCC runtime of a static
  Windows program, the header-only libraries their objects include (CLI11, nlohmann-json), and
  the SQLite amalgamation compiled in (the Windows build's), all from the build tree's ninja
  records;
- any other bundled binary (an installer's plugins): the Debian package holding the same bytes.

Versions, suppliers and home pages come from the build machine's dpkg database; licences from
/usr/share/doc/<package>/copyright where it is machine-readable (the "Files: *" paragraph,
or the one of the component's own sources), else NOASSERTION; the GCC runtime's and SQLite's,
whose copyright files say them in prose or by a name without an SPDX identifier, are known here. The project's own programs are
Apache-2.0 with the copyright their artifact states. Standard library only.
"""

import argparse
import datetime
import fnmatch
import hashlib
import json
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import uuid
import zipfile

ARTIFACT_PATTERNS = ("*.deb", "*.zip", "*.exe", "*.msi")
PE_OBJDUMP = "x86_64-w64-mingw32-objdump"
OWN_PROGRAMS = ("reflash", "reflash-cli")
OWN_LICENSE = "Apache-2.0"

# Header-only libraries compiled into the programs: the include folder that shows one is used,
# and the name the bill gives it.
HEADER_ONLY = (("/include/CLI/", "CLI11"), ("/include/nlohmann/", "nlohmann-json"))

# Parts of one Debian package that are components of their own: (package pattern, file name
# pattern, component, the copyright paragraph's Files pattern of its sources).
COMPONENTS = (
    (r"mingw-w64-.*-dev$", r"lib(win)?pthread\.a$", "winpthreads",
     "mingw-w64-libraries/winpthreads/*"),
    (r"mingw-w64-.*-dev$", r".*", "mingw-w64 runtime", "*"),
    (r"g\+\+-mingw-w64-.*", r"lib(std|sup)c\+\+.*", "libstdc++", None),
    (r"gcc-mingw-w64-.*", r".*", "libgcc", None),
)

# Licences known here rather than read: (package or component pattern, source package pattern,
# SPDX expression). The GCC runtime libraries (Debian's copyright file for them is prose), the
# start-up objects and runtime archives linked in with them included; SQLite's "public-domain"
# is its blessing.
GCC_RUNTIME_LICENSE = "GPL-3.0-or-later WITH GCC-exception-3.1"
KNOWN_LICENSES = (
    (r"lib.*", r"gcc-\d+$", GCC_RUNTIME_LICENSE),
    (r"lib(std|sup)c\+\+|libgcc", r"g(cc|\+\+)-mingw-w64(-.*)?$", GCC_RUNTIME_LICENSE),
    (r"libsqlite3-.*", r"sqlite3$", "blessing"),
)

# The Qt platform plugin a program linked with Qt's GUI library loads at start-up (X11), in
# the plugin folder beside Qt's libraries.
QT_GUI_SONAME = "libQt6Gui.so.6"
QT_PLATFORM_PLUGIN = "qt6/plugins/platforms/libqxcb.so"

# The SQLite amalgamation the Windows build compiles (tools/fetch-sqlite.sh makes it from
# Debian's source package, whose upstream tarball it pins).
SQLITE_SOURCE = "sqlite3.c"
FETCH_SQLITE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "fetch-sqlite.sh")

# Debian's short licence names (copyright-format 1.0) that have an SPDX identifier.
DEBIAN_TO_SPDX = {
    "apache-2.0": "Apache-2.0", "artistic-2.0": "Artistic-2.0", "bsd-2-clause": "BSD-2-Clause",
    "bsd-3-clause": "BSD-3-Clause", "bsd-4-clause": "BSD-4-Clause", "bsl-1.0": "BSL-1.0",
    "cc0-1.0": "CC0-1.0", "expat": "MIT", "mit": "MIT", "isc": "ISC", "zlib": "Zlib",
    "zpl-2.1": "ZPL-2.1", "mpl-1.1": "MPL-1.1", "mpl-2.0": "MPL-2.0", "gfdl-1.3": "GFDL-1.3-only",
}
for _family, _versions in (("GPL", ("1", "2", "3")), ("LGPL", ("2", "2.1", "3")),
                           ("AGPL", ("3",))):
    for _v in _versions:
        _spdx = f"{_family}-{_v if '.' in _v else _v + '.0'}"
        DEBIAN_TO_SPDX[f"{_family}-{_v}".lower()] = f"{_spdx}-only"
        DEBIAN_TO_SPDX[f"{_family}-{_v}+".lower()] = f"{_spdx}-or-later"


def known_license(name, source_package):
    for name_re, source_re, licence in KNOWN_LICENSES:
        if re.fullmatch(name_re, name) and re.match(source_re, source_package):
            return licence
    return None


def run(cmd, cwd=None, check=True):
    result = subprocess.run(cmd, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            text=True, errors="replace")
    if check and result.returncode != 0:
        raise RuntimeError(f"{shlex.join(cmd)} failed ({result.returncode}): {result.stderr}")
    return result.stdout


def sha256(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for block in iter(lambda: f.read(1 << 20), b""):
            digest.update(block)
    return digest.hexdigest()


def spdx_id(*parts):
    """An SPDX identifier from names: letters, digits, '.' and '-' only ("libstdc++" gives
    "libstdcpp")."""
    return "SPDXRef-" + "-".join(
        re.sub(r"[^A-Za-z0-9.]+", ".", p.replace("+", "p")).strip(".") for p in parts)


# ---- the build machine's Debian packages ---------------------------------------------------

class DebianCopyright:
    """A copyright file of copyright-format 1.0: its paragraphs, as field dictionaries."""

    def __init__(self, text):
        self.paragraphs = []
        for block in re.split(r"\n[ \t]*\n", text.strip()):
            fields, name = {}, None
            for line in block.split("\n"):
                if line[:1] in (" ", "\t") and name:
                    fields[name] += "\n" + line.strip()
                elif ":" in line:
                    name, value = line.split(":", 1)
                    name = name.strip().lower()
                    fields[name] = value.strip()
            self.paragraphs.append(fields)

    @staticmethod
    def parse(path):
        try:
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
        except OSError:
            return None
        first = text.lstrip().split("\n", 1)[0]
        if not re.match(r"(?i)format:\s*\S*copyright-format", first):
            return None
        return DebianCopyright(text)

    def files_paragraph(self, pattern):
        """The paragraph whose Files field lists `pattern`, else the "Files: *" one."""
        fallback = None
        for p in self.paragraphs:
            patterns = p.get("files", "").split()
            if pattern in patterns:
                return p
            if "*" in patterns and fallback is None:
                fallback = p
        return fallback

    def license_text(self, name):
        for p in self.paragraphs:
            if "files" not in p and p.get("license", "").split("\n", 1)[0].strip() == name:
                body = p["license"].split("\n", 1)
                # A line of a lone "." is an empty line of the text.
                return re.sub(r"^\.$", "", body[1], flags=re.MULTILINE) if len(body) > 1 else None
        return None


class Dpkg:
    """Queries of the dpkg database, each asked once."""

    def __init__(self):
        self._owner, self._info, self._copyright, self._files = {}, {}, {}, {}

    def owner(self, path):
        """The package holding `path` (usr-merged or not), or None."""
        if path in self._owner:
            return self._owner[path]
        candidates = [path, os.path.realpath(path)]
        for p in list(candidates):
            if p.startswith("/usr/"):
                candidates.append(p[4:])
            else:
                candidates.append("/usr" + p)
        found = None
        for p in dict.fromkeys(candidates):
            result = subprocess.run(["dpkg-query", "-S", p], stdout=subprocess.PIPE,
                                    stderr=subprocess.DEVNULL, text=True)
            for line in result.stdout.splitlines():
                packages, _, listed = line.partition(": ")
                if listed == p and "diversion" not in packages:
                    found = packages.split(",")[0].strip()
                    break
            if found:
                break
        self._owner[path] = found
        return found

    def info(self, package):
        if package not in self._info:
            fields = ["Package", "Version", "Maintainer", "Homepage", "source:Package",
                      "Architecture"]
            out = run(["dpkg-query", "-W", "-f", "\x1f".join("${" + f + "}" for f in fields),
                       package])
            self._info[package] = dict(zip(fields, out.split("\x1f")))
        return self._info[package]

    def copyright(self, package):
        if package not in self._copyright:
            name = package.split(":")[0]
            self._copyright[package] = DebianCopyright.parse(f"/usr/share/doc/{name}/copyright")
        return self._copyright[package]

    def files(self, package):
        if package not in self._files:
            self._files[package] = run(["dpkg-query", "-L", package], check=False).splitlines()
        return self._files[package]


def debian_release():
    try:
        with open("/etc/os-release") as f:
            values = dict(line.rstrip("\n").split("=", 1) for line in f if "=" in line)
        return values.get("ID", "debian").strip('"'), values.get("VERSION_ID", "").strip('"')
    except OSError:
        return "debian", ""


# ---- licences -------------------------------------------------------------------------------

class Licences:
    """SPDX expressions from Debian's licence fields; names without an SPDX identifier become
    LicenseRef-s, their texts collected for hasExtractedLicensingInfos."""

    def __init__(self):
        self.extracted = {}

    def expression(self, field, copyright_file, source):
        name = field.split("\n", 1)[0].strip()
        if not name:
            return "NOASSERTION"
        # "A or B, and C" is (A or B) and C: a comma lowers the precedence of what follows it.
        groups = re.split(r",\s*(and|or)\s+", name, flags=re.IGNORECASE)
        if len(groups) > 1:
            parts = []
            for i, group in enumerate(groups):
                if i % 2:
                    parts.append(group.upper())
                    continue
                term = self.expression(group, copyright_file, source)
                parts.append(f"({term})" if " " in term else term)
            return " ".join(parts)
        terms = []
        for token in re.split(r"\s+(or|and)\s+", name, flags=re.IGNORECASE):
            low = token.lower()
            if low in ("or", "and"):
                terms.append(low.upper())
                continue
            token = token.strip(" ,")
            spdx = DEBIAN_TO_SPDX.get(token.lower())
            if spdx is None:
                spdx = "LicenseRef-" + re.sub(r"[^A-Za-z0-9.]+", "-", token).strip("-")
                if spdx not in self.extracted:
                    text = copyright_file.license_text(token)
                    if text is None and "\n" in field:
                        text = field.split("\n", 1)[1]
                    self.extracted[spdx] = {
                        "licenseId": spdx,
                        "name": token,
                        "extractedText": text or f"See {source}.",
                        "comment": f"Debian's licence name, from {source}",
                    }
            terms.append(spdx)
        return " ".join(terms)

    def infos(self):
        return list(self.extracted.values())


# ---- artifacts ------------------------------------------------------------------------------

def unpack(artifact, into):
    """Unpacks a release artifact; returns False when the file holds nothing to unpack (a lone
    program)."""
    name = os.path.basename(artifact)
    if name.endswith(".deb"):
        run(["dpkg-deb", "-x", artifact, into])
    elif name.endswith(".zip"):
        with zipfile.ZipFile(artifact) as z:
            z.extractall(into)
    elif name.endswith(".msi"):
        run(["msiextract", "-C", into, artifact])
    elif name.endswith(".exe"):
        # An NSIS installer unpacks (its files, plugins and uninstaller); any other program
        # is its own content.
        if run(["7z", "x", "-y", "-o" + into, artifact], check=False) and os.listdir(into):
            return True
        return False
    return True


def binary_kind(path):
    try:
        with open(path, "rb") as f:
            head = f.read(64)
            if head[:4] == b"\x7fELF":
                return "elf"
            if head[:2] == b"MZ" and len(head) == 64:
                f.seek(int.from_bytes(head[60:64], "little"))
                if f.read(4) == b"PE\0\0":
                    return "pe"
    except OSError:
        pass
    return None


def is_nsis(artifact):
    with open(artifact, "rb") as f:
        return b"NullsoftInst" in f.read()


def elf_needed(path):
    out = run(["readelf", "-d", "--wide", path], check=False)
    return re.findall(r"\(NEEDED\)\s+Shared library: \[([^\]]+)\]", out)


def pe_imports(path):
    out = run([PE_OBJDUMP, "-p", path], check=False)
    return list(dict.fromkeys(re.findall(r"DLL Name: (\S+)", out)))


def linker_cache():
    cache = {}
    for line in run(["ldconfig", "-p"]).splitlines():
        m = re.match(r"\s+(\S+) \(([^)]*)\) => (\S+)", line)
        if m and "x86-64" in m.group(2):
            cache.setdefault(m.group(1), m.group(3))
    return cache


# ---- what the build put into a program -------------------------------------------------------

class BuildTree:
    def __init__(self, folder):
        self.folder = os.path.abspath(folder)
        self.source = None
        cache = os.path.join(self.folder, "CMakeCache.txt")
        with open(cache, encoding="utf-8", errors="replace") as f:
            for line in f:
                if line.startswith("CMAKE_HOME_DIRECTORY:"):
                    self.source = os.path.realpath(line.split("=", 1)[1].strip())

    def output(self, name):
        """The path, relative to the tree, of the built program `name`, or None."""
        for top, dirs, files in os.walk(os.path.join(self.folder, "src")):
            dirs[:] = [d for d in dirs if d != "CMakeFiles"]
            if name in files:
                return os.path.relpath(os.path.join(top, name), self.folder)
        return None

    def ninja(self, *args):
        return run(["ninja", "-C", self.folder, "-t", *args])

    def header_only(self, target):
        """{bill name: a header of it} for the header-only libraries the target's objects include."""
        objects = [i for i in self.ninja("inputs", target).split()
                   if i.endswith((".o", ".obj"))]
        found = {}
        if objects:
            for line in self.ninja("deps", *objects).splitlines():
                header = line.strip()
                for folder, name in HEADER_ONLY:
                    if folder in header and name not in found and os.path.isfile(header):
                        found[name] = os.path.realpath(header)
        return found

    def sqlite_amalgamation(self, target):
        """The SQLite amalgamation (sqlite3.c) compiled into the target, or None."""
        for source in self.ninja("inputs", target).split():
            if os.path.basename(source) == SQLITE_SOURCE:
                return os.path.realpath(os.path.join(self.folder, source))
        return None

    def linked_from_outside(self, target):
        """The archives and objects from outside the source and build trees that the link of
        `target` took members or code from: the link command run again, with a map, into a
        temporary file."""
        commands = self.ninja("commands", target).strip().splitlines()
        if not commands:
            raise RuntimeError(f"no link command for {target} in {self.folder}")
        segments = commands[-1].split(" && ")
        index = next(i for i, s in enumerate(segments) if f" -o {target} " in s + " ")
        with tempfile.TemporaryDirectory() as scratch:
            link = segments[index].replace(f" -o {target} ", f" -o {scratch}/out ", 1)
            link = re.sub(r"-Wl,--out-implib,\S+", "", link)
            link += f" -Wl,-Map={scratch}/map"
            result = subprocess.run(["bash", "-c", link], cwd=self.folder, text=True,
                                    stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if result.returncode != 0:
                raise RuntimeError(f"linking {target} again failed: {result.stdout}")
            with open(f"{scratch}/map", encoding="utf-8", errors="replace") as f:
                text = f.read()
        used = []
        # Archive members the link took ("archive(member)" lines, each followed by an indented
        # line of what needed it), then the objects it loaded whole.
        members = re.search(r"^Archive member included.*?\n(.*?)^(?:Allocating common|"
                            r"Discarded input|Memory Configuration)", text,
                            flags=re.MULTILINE | re.DOTALL)
        if members:
            used += re.findall(r"^([^\s(][^(\n]*)\(", members.group(1), flags=re.MULTILINE)
        used += re.findall(r"^LOAD (\S+\.o(?:bj)?)$", text, flags=re.MULTILINE)
        inside = (self.folder + os.sep, (self.source or "\0") + os.sep)
        result = []
        for path in used:
            full = os.path.realpath(os.path.join(self.folder, path))
            if not full.startswith(inside) and full not in result:
                result.append(full)
        return result


# ---- the bill -------------------------------------------------------------------------------

class Bill:
    def __init__(self, artifact, args, dpkg, cache):
        self.artifact = artifact
        self.args = args
        self.dpkg = dpkg
        self.cache = cache
        self.licences = Licences()
        self.packages = {}
        self.relationships = []
        self.distro = debian_release()

    def relate(self, a, kind, b, comment=None):
        for entry in self.relationships:
            if (entry["spdxElementId"], entry["relationshipType"],
                    entry["relatedSpdxElement"]) == (a, kind, b):
                if comment and comment not in entry.get("comment", "").split("; "):
                    entry["comment"] = (entry["comment"] + "; " if "comment" in entry
                                        else "") + comment
                return
        entry = {"spdxElementId": a, "relationshipType": kind, "relatedSpdxElement": b}
        if comment:
            entry["comment"] = comment
        self.relationships.append(entry)

    def add(self, ident, **fields):
        if ident not in self.packages:
            package = {"name": fields.pop("name"), "SPDXID": ident}
            package.update({"versionInfo": "NOASSERTION", "downloadLocation": "NOASSERTION",
                            "filesAnalyzed": False, "licenseConcluded": "NOASSERTION",
                            "licenseDeclared": "NOASSERTION", "copyrightText": "NOASSERTION"})
            package.update({k: v for k, v in fields.items() if v is not None})
            self.packages[ident] = package
        return ident

    # A Debian package of the build machine, or a component of one.
    def debian(self, package, component=None, source_pattern="*", purpose="LIBRARY",
               comment=None):
        info = self.dpkg.info(package)
        name = component or info["Package"]
        ident = spdx_id("Package", name)
        if ident in self.packages:
            return ident
        licence, copyright_text = "NOASSERTION", "NOASSERTION"
        source = f"/usr/share/doc/{info['Package']}/copyright"
        dep5 = self.dpkg.copyright(package)
        if dep5 is not None and source_pattern is not None:
            paragraph = dep5.files_paragraph(source_pattern)
            if paragraph:
                licence = self.licences.expression(paragraph.get("license", ""), dep5, source)
                copyright_text = paragraph.get("copyright") or "NOASSERTION"
        known = known_license(name, info["source:Package"] or info["Package"])
        if known:
            licence, source = known, f"{source}, as its SPDX identifier"
        distro_id, distro_version = self.distro
        arch = info["Architecture"]
        purl = (f"pkg:deb/{distro_id}/{info['Package']}@{info['Version']}?arch={arch}"
                + (f"&distro={distro_id}-{distro_version}" if distro_version else ""))
        described = f"Debian package {info['Package']} {info['Version']}"
        if component:
            described = f"{component}, from the {described}"
        return self.add(
            ident, name=name, versionInfo=info["Version"], supplier="Organization: Debian",
            homepage=info["Homepage"] or None, licenseDeclared=licence,
            copyrightText=copyright_text, primaryPackagePurpose=purpose,
            comment=described + (f"; {comment}" if comment else "")
            + (f"; licence from {source}" if licence != "NOASSERTION" else
               f"; {source} is not machine-readable" if dep5 is None else ""),
            externalRefs=[{"referenceCategory": "PACKAGE-MANAGER", "referenceType": "purl",
                           "referenceLocator": purl}])

    def component_of(self, path):
        package = self.dpkg.owner(path)
        if package is None:
            raise RuntimeError(f"{path}: no Debian package holds it")
        base = os.path.basename(path)
        for package_re, file_re, component, pattern in COMPONENTS:
            if re.match(package_re, package) and re.match(file_re, base):
                return self.debian(package, component, pattern,
                                   comment=f"statically linked from {base}")
        return self.debian(package)

    # A shared library by its soname, with what it links in turn.
    def shared_library(self, soname, seen):
        path = self.cache.get(soname)
        if path is None:
            raise RuntimeError(f"{soname}: not in the dynamic linker's cache")
        package = self.dpkg.owner(path)
        if package is None:
            raise RuntimeError(f"{path} ({soname}): no Debian package holds it")
        ident = self.debian(package)
        if path not in seen:
            seen.add(path)
            for needed in elf_needed(path):
                dep = self.shared_library(needed, seen)
                if dep != ident:
                    self.relate(ident, "DEPENDS_ON", dep, f"{soname} needs {needed}")
        return ident

    def qt_platform_plugin(self, ident, name, seen):
        """Qt's X11 platform plugin, which the program loads at start-up, and what it links."""
        gui = self.cache.get(QT_GUI_SONAME)
        plugin = os.path.join(os.path.dirname(gui), QT_PLATFORM_PLUGIN) if gui else None
        if not plugin or not os.path.isfile(plugin):
            raise RuntimeError(f"{name} links {QT_GUI_SONAME}, but its platform plugin "
                               f"{QT_PLATFORM_PLUGIN} is not there")
        package = self.dpkg.owner(plugin)
        if package is None:
            raise RuntimeError(f"{plugin}: no Debian package holds it")
        plugin_ident = self.debian(package)
        self.relate(ident, "DEPENDS_ON", plugin_ident,
                    f"{name} loads the platform plugin {os.path.basename(plugin)} at start-up")
        if plugin not in seen:
            seen.add(plugin)
            for soname in elf_needed(plugin):
                dep = self.shared_library(soname, seen)
                if dep != plugin_ident:
                    self.relate(plugin_ident, "DEPENDS_ON", dep,
                                f"{os.path.basename(plugin)} needs {soname}")

    def sqlite(self, amalgamation):
        """SQLite as the Windows build compiles it: the amalgamation generated from Debian's
        source package, whose upstream tarball tools/fetch-sqlite.sh pins."""
        with open(os.path.join(os.path.dirname(amalgamation), "sqlite3.h"),
                  encoding="utf-8", errors="replace") as f:
            m = re.search(r'^#define SQLITE_VERSION\s+"([^"]+)"', f.read(), flags=re.MULTILINE)
        version = m.group(1) if m else "NOASSERTION"
        tarball = f"sqlite3_{version}.orig.tar.xz"
        pinned = None
        try:
            with open(FETCH_SQLITE, encoding="utf-8") as f:
                m = re.search(r"^sha256=([0-9a-f]{64})", f.read(), flags=re.MULTILINE)
                pinned = m and m.group(1)
        except OSError:
            pass
        return self.add(
            spdx_id("Source", "SQLite"), name="SQLite", versionInfo=version,
            packageFileName=SQLITE_SOURCE, supplier="Person: D. Richard Hipp",
            homepage="https://www.sqlite.org/",
            downloadLocation=f"https://deb.debian.org/debian/pool/main/s/sqlite3/{tarball}",
            checksums=[{"algorithm": "SHA256", "checksumValue": sha256(amalgamation)}],
            sourceInfo=f"the amalgamation {SQLITE_SOURCE} generated from {tarball}"
                       + (f" (SHA-256 {pinned})" if pinned else "")
                       + ", the upstream tarball of Debian's source package sqlite3",
            licenseConcluded="blessing", licenseDeclared="blessing",
            copyrightText="The author disclaims copyright to this source code.",
            primaryPackagePurpose="LIBRARY",
            comment=f"compiled from source and linked statically; the checksum is "
                    f"{SQLITE_SOURCE}'s")

    def system_dll(self, dll):
        return self.add(
            spdx_id("System", dll.lower()), name=dll, supplier="Organization: Microsoft",
            primaryPackagePurpose="OPERATING-SYSTEM",
            comment="Windows system library, part of Windows: imported, not shipped")

    def own_copyright(self, tree):
        for top, _, files in os.walk(tree):
            for name in files:
                path = os.path.join(top, name)
                if name == "copyright":
                    dep5 = DebianCopyright.parse(path)
                    paragraph = dep5 and dep5.files_paragraph("*")
                    if paragraph and paragraph.get("copyright"):
                        return paragraph["copyright"]
        for top, _, files in os.walk(tree):
            for name in files:
                if name.upper().startswith("LICENSE"):
                    with open(os.path.join(top, name), encoding="utf-8", errors="replace") as f:
                        for line in f:
                            if line.startswith("Copyright"):
                                return line.strip()
        return "NOASSERTION"

    def write(self):
        artifact = self.artifact
        base = os.path.basename(artifact)
        digest = sha256(artifact)
        with tempfile.TemporaryDirectory() as tree:
            unpacked = unpack(artifact, tree)
            version, product = self.args.version, "reflash"
            if base.endswith(".deb"):
                version = run(["dpkg-deb", "-f", artifact, "Version"]).strip()
                product = run(["dpkg-deb", "-f", artifact, "Package"]).strip()
            else:
                m = re.match(r"(reflash(?:-cli)?)-(\d[^-_]*)", base)
                if m:
                    product, version = m.group(1), m.group(2)
            purpose = {".zip": "ARCHIVE"}.get(os.path.splitext(base)[1], "INSTALL")
            top = self.add(
                "SPDXRef-Artifact", name=product, versionInfo=version,
                packageFileName=base, supplier=f"Organization: {self.args.vendor}",
                checksums=[{"algorithm": "SHA256", "checksumValue": digest}],
                licenseConcluded=OWN_LICENSE, licenseDeclared=OWN_LICENSE,
                copyrightText=self.own_copyright(tree), primaryPackagePurpose=purpose,
                comment="the release artifact")
            self.relate("SPDXRef-DOCUMENT", "DESCRIBES", top)

            nsis = None
            if base.endswith(".exe") and is_nsis(artifact):
                stubs = self.dpkg.owner("/usr/share/nsis/Stubs") or "nsis"
                nsis = self.debian(stubs, component="NSIS", purpose="INSTALL",
                                   comment="the installer's own code, its plugins and "
                                           "uninstaller")
                self.relate(top, "CONTAINS", nsis)

            binaries = []
            if unpacked:
                for folder, _, files in os.walk(tree):
                    for name in sorted(files):
                        path = os.path.join(folder, name)
                        kind = binary_kind(path) if not os.path.islink(path) else None
                        if kind:
                            binaries.append((os.path.relpath(path, tree), path, kind))
            elif binary_kind(artifact):
                binaries.append((base, artifact, binary_kind(artifact)))
            for relative, path, kind in sorted(binaries):
                self.binary(top, relative, path, kind, version, nsis)

        document = {
            "spdxVersion": "SPDX-2.3",
            "dataLicense": "CC0-1.0",
            "SPDXID": "SPDXRef-DOCUMENT",
            "name": base,
            "documentNamespace": "https://spdx.org/spdxdocs/reflash/"
                                 f"{base}-{uuid.uuid5(uuid.NAMESPACE_URL, digest)}",
            "creationInfo": {
                "created": self.args.created,
                "creators": [f"Organization: {self.args.vendor}",
                             "Tool: reflash-sbom (tools/sbom.py)"],
            },
            "packages": list(self.packages.values()),
            "relationships": self.relationships,
        }
        if self.licences.infos():
            document["hasExtractedLicensingInfos"] = self.licences.infos()
        out = artifact + ".spdx.json"
        with open(out + ".tmp", "w", encoding="utf-8") as f:
            json.dump(document, f, indent=2)
            f.write("\n")
        os.replace(out + ".tmp", out)
        return out

    def binary(self, top, relative, path, kind, version, nsis):
        name = os.path.basename(relative)
        stem = name[:-4] if name.lower().endswith(".exe") else name
        ident = None
        if stem in OWN_PROGRAMS:
            build = self.args.windows_build if kind == "pe" else self.args.linux_build
            ident = self.add(
                spdx_id("Program", relative), name=stem, versionInfo=version,
                packageFileName=relative, supplier=f"Organization: {self.args.vendor}",
                licenseConcluded=OWN_LICENSE, licenseDeclared=OWN_LICENSE,
                copyrightText=self.packages["SPDXRef-Artifact"]["copyrightText"],
                primaryPackagePurpose="APPLICATION", comment="the project's own program")
            self.relate(top, "CONTAINS", ident)
            self.built_into(ident, name, build)
            self.maker_library(ident, path, kind)
        else:
            ident = self.bundled(relative, path, nsis)
            self.relate(top, "CONTAINS", ident)
        if kind == "elf":
            seen = set()
            needed = elf_needed(path)
            for soname in needed:
                self.relate(ident, "DEPENDS_ON", self.shared_library(soname, seen),
                            f"{name} needs {soname}")
            if QT_GUI_SONAME in needed:
                self.qt_platform_plugin(ident, name, seen)
        else:
            for dll in pe_imports(path):
                self.relate(ident, "DEPENDS_ON", self.system_dll(dll), f"{name} imports {dll}")

    def built_into(self, ident, name, build_folder):
        if not build_folder:
            raise RuntimeError(f"{name}: no build tree given for it")
        build = BuildTree(build_folder)
        target = build.output(name)
        if target is None:
            raise RuntimeError(f"{name}: not built in {build.folder}")
        for library, header in build.header_only(target).items():
            package = self.dpkg.owner(header)
            if package is None:
                raise RuntimeError(f"{header}: no Debian package holds it")
            self.relate(ident, "STATIC_LINK",
                        self.debian(package, library, comment="header-only, compiled in"),
                        f"{name} is compiled with {library}'s headers")
        amalgamation = build.sqlite_amalgamation(target)
        if amalgamation:
            self.relate(ident, "STATIC_LINK", self.sqlite(amalgamation),
                        f"{name} is compiled with {SQLITE_SOURCE}")
        for path in build.linked_from_outside(target):
            self.relate(ident, "STATIC_LINK", self.component_of(path),
                        f"{name} is linked with {os.path.basename(path)}")

    def maker_library(self, ident, path, kind):
        """The chip maker's D2XX library, which the program loads at run time when installed."""
        library = "FTD2XX.DLL" if kind == "pe" else "libftd2xx.so"
        with open(path, "rb") as f:
            if library.encode() not in f.read():
                return
        d2xx = self.add(
            spdx_id("Runtime", library), name=f"FTDI D2XX driver ({library})",
            supplier="Organization: FTDI", primaryPackagePurpose="LIBRARY",
            comment=f"loaded at run time when installed; not part of the release: installed "
                    f"separately from its maker" + ("" if kind == "pe" else
                                                     " (optional: libftdi1 stands in)"))
        self.relate(d2xx, "RUNTIME_DEPENDENCY_OF" if kind == "pe" else "OPTIONAL_DEPENDENCY_OF",
                    ident)

    def bundled(self, relative, path, nsis):
        """A binary of the artifact that is not the project's: the Debian package shipping the
        same bytes, else (an NSIS installer's generated uninstaller) NSIS itself."""
        digest = sha256(path)
        name = os.path.basename(relative)
        out = run(["dpkg-query", "-S", "*/" + name], check=False)
        for line in out.splitlines():
            package, _, candidate = line.partition(": ")
            package = package.split(",")[0]
            if os.path.isfile(candidate) and sha256(candidate) == digest:
                # An NSIS plugin belongs to the NSIS the installer names.
                owner = (nsis if nsis and self.packages[nsis]["name"] == "NSIS"
                         and self.dpkg.owner("/usr/share/nsis/Stubs") == package
                         else self.debian(package))
                ident = self.add(spdx_id("Bundled", relative), name=name,
                                 versionInfo=self.dpkg.info(package)["Version"],
                                 packageFileName=relative, supplier="Organization: Debian",
                                 licenseDeclared=self.packages[owner]["licenseDeclared"],
                                 copyrightText=self.packages[owner]["copyrightText"],
                                 comment=f"the same bytes as {candidate}")
                self.relate(owner, "CONTAINS", ident)
                return ident
        if nsis:
            nsis_package = self.packages[nsis]
            ident = self.add(spdx_id("Bundled", relative), name=name,
                             versionInfo=nsis_package["versionInfo"], packageFileName=relative,
                             licenseDeclared=nsis_package["licenseDeclared"],
                             copyrightText=nsis_package["copyrightText"],
                             comment="made by makensis from its stub when the installer was "
                                     "built")
            self.relate(nsis, "CONTAINS", ident)
            return ident
        return self.add(spdx_id("Bundled", relative), name=name, packageFileName=relative,
                        comment="a binary of unknown origin")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--packages", required=True, help="folder of the release artifacts")
    parser.add_argument("--linux-build", help="build tree of the Linux programs")
    parser.add_argument("--windows-build", help="build tree of the Windows programs")
    parser.add_argument("--vendor", required=True, help="the project's publisher")
    parser.add_argument("--version", default="NOASSERTION",
                        help="the version of an artifact whose name or metadata tells none")
    args = parser.parse_args()
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    moment = (datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc) if epoch
              else datetime.datetime.now(datetime.timezone.utc))
    args.created = moment.strftime("%Y-%m-%dT%H:%M:%SZ")

    for tool in ("dpkg-query", "dpkg-deb", "readelf", "ninja", "7z", "msiextract", PE_OBJDUMP):
        if shutil.which(tool) is None:
            sys.exit(f"sbom.py: {tool} is missing (tools/bootstrap.sh installs it)")

    folder = os.path.abspath(args.packages)
    for old in os.listdir(folder):
        if old.endswith(".spdx.json"):
            os.remove(os.path.join(folder, old))
    artifacts = sorted(os.path.join(folder, f) for f in os.listdir(folder)
                       if any(fnmatch.fnmatch(f, p) for p in ARTIFACT_PATTERNS))
    if not artifacts:
        sys.exit(f"sbom.py: no release artifact in {folder}")
    dpkg, cache = Dpkg(), linker_cache()
    for artifact in artifacts:
        try:
            out = Bill(artifact, args, dpkg, cache).write()
        except RuntimeError as error:
            sys.exit(f"sbom.py: {os.path.basename(artifact)}: {error}")
        print(out)


if __name__ == "__main__":
    main()
