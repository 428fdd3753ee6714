#!/usr/bin/env bash
# The files tools/package.sh writes beside the packages, checked against the artifacts
# themselves (build/packages/, or the folder given):
# - SHA256SUMS verifies (sha256sum -c) and lists exactly the artifacts and their bills;
# - each artifact's SPDX 2.3 bill (<artifact>.spdx.json) has the required fields, consistent
#   identifiers, its artifact's checksum, and names every library the artifact bundles or
#   links, found here from the artifact: every program or library file in it, their ELF NEEDED
#   entries (as the Debian packages holding them, with their versions) and PE DLL imports, the
#   runtime a Windows program links statically (it imports no GCC runtime DLL), the
#   header-only libraries compiled into reflash-cli (their type names in the binary), the SQLite
#   compiled into a Windows program (its file header's text in the binary; version and licence),
#   Qt only where a binary links it, and there Qt's X11 platform plugin with every library it
#   loads (ldd); the GCC runtime's and SQLite's licences as SPDX expressions, not NOASSERTION;
# - the users' documents: README.txt and LICENSE.txt with CR LF in the Windows artifacts, the
#   licence's words those of LICENSE, THIRD-PARTY-NOTICES.txt naming SQLite where it is compiled
#   in, no CR in the Debian package's guide;
# - the winget manifest (winget/): three YAML files of one package identifier and the release's
#   version, each with its schema's (1.6.0) required fields and its manifest type; an installer
#   each for the setup (nullsoft, /S) and the MSI (msi, the MSI's own product code), with those
#   files' SHA-256 and URLs ending in their names.
set -euo pipefail
cd "$(dirname "$0")/../.."
root=$PWD
packages=$(realpath "${1:-build/packages}")
objdump=x86_64-w64-mingw32-objdump

failures=0
fail() {
    echo "FAIL: $*"
    failures=$((failures + 1))
}

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

shopt -s nullglob
cd "$packages"
artifacts=(*.deb *.zip *.exe *.msi)
[ ${#artifacts[@]} -gt 0 ] || { echo "FAIL: no artifact in $packages"; exit 1; }

echo "== SHA256SUMS"
if [ ! -f SHA256SUMS ]; then
    fail "no SHA256SUMS"
else
    sha256sum -c --quiet --strict SHA256SUMS || fail "SHA256SUMS does not verify"
    listed=$(sed -E 's/^[0-9a-f]{64} [ *]//' SHA256SUMS | sort)
    present=$(printf '%s\n' "${artifacts[@]}" *.spdx.json | sort)
    [ "$listed" = "$present" ] || fail "SHA256SUMS lists $(echo $listed), the folder holds $(echo $present)"
fi

# The bill's required fields and the consistency of its identifiers: a line per fault.
check_fields='
def need(ok; what): if ok then empty else what end;
def text: type == "string" and . != "";
need(.spdxVersion == "SPDX-2.3"; "spdxVersion"),
need(.dataLicense == "CC0-1.0"; "dataLicense"),
need(.SPDXID == "SPDXRef-DOCUMENT"; "SPDXID"),
need(.name | text; "name"),
need((.documentNamespace // "") | test("^[a-z][a-z0-9+.-]*://[^#]+$"); "documentNamespace"),
need((.creationInfo.created // "") | test("^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z$");
     "creationInfo.created"),
need((.creationInfo.creators // []) | length > 0 and
     all(.[]; test("^(Person|Organization|Tool): .+")); "creationInfo.creators"),
need((.packages // []) | length > 0; "packages"),
(.packages[]? | . as $p |
    (["name", "SPDXID", "versionInfo", "downloadLocation", "licenseConcluded", "licenseDeclared",
      "copyrightText"][] | select($p[.] | text | not) | "package \($p.name): \(.)"),
    (select(.filesAnalyzed != false) | "package \(.name): filesAnalyzed"),
    (select(.SPDXID | test("^SPDXRef-[A-Za-z0-9.-]+$") | not) | "package \(.name): SPDXID"),
    (select(has("supplier") and (.supplier | test("^(Person|Organization): .+|NOASSERTION$") | not))
        | "package \(.name): supplier")),
need([.packages[]?.SPDXID] | length == (unique | length); "SPDXIDs not unique"),
([.packages[]?.SPDXID, "SPDXRef-DOCUMENT"]) as $ids |
(.relationships[]? | select(([.spdxElementId, .relatedSpdxElement] - $ids) != [])
    | "relationship with an unknown element: \(.spdxElementId) \(.relationshipType) \(.relatedSpdxElement)"),
need(any(.relationships[]?; .spdxElementId == "SPDXRef-DOCUMENT" and .relationshipType == "DESCRIBES");
     "no DESCRIBES"),
([.packages[]? | .licenseConcluded, .licenseDeclared | scan("LicenseRef-[A-Za-z0-9.-]+")] | unique) as $refs |
([.hasExtractedLicensingInfos[]? | select(.extractedText | text) | .licenseId]) as $defined |
($refs - $defined)[] | "\(.) used but not defined with its text"
'

# The package of the bill whose file in the artifact is $1: its SPDXID, or nothing.
package_of_file() {
    jq -r --arg f "$1" '.packages[] | select(.packageFileName == $f) | .SPDXID' "$bill" | head -1
}
# Whether the bill has a package named $2 (any case), with version $3 when given, that $1 is
# related to by $4.
related() {
    jq -e --arg from "$1" --arg name "$2" --arg version "${3:-}" --arg kind "$4" '
        [.packages[] | select((.name | ascii_downcase) == ($name | ascii_downcase)
                              and ($version == "" or .versionInfo == $version)) | .SPDXID] as $to |
        any(.relationships[]; .spdxElementId == $from and .relationshipType == $kind
                              and (.relatedSpdxElement as $r | $to | index($r)))' \
        "$bill" >/dev/null
}
version_of() { dpkg-query -W -f '${Version}' "$1"; }
# Whether the bill has a package named $1 of version $2 (any relationship).
named() {
    jq -e --arg name "$1" --arg version "$2" \
        'any(.packages[]; .name == $name and .versionInfo == $version)' "$bill" >/dev/null
}
# The libraries that Qt's X11 platform plugin loads, as file names (ldd: the whole closure).
qt_plugin=$(dpkg-query -S '*/qt6/plugins/platforms/libqxcb.so' 2>/dev/null | awk -F': ' '{ print $2; exit }')
[ -f "$qt_plugin" ] || { echo "FAIL: no Qt platform plugin libqxcb.so on this machine"; exit 1; }
qt_plugin_libraries=$(ldd "$qt_plugin" | awk '$2 == "=>" { print $1 }')
gcc_runtime_licence="GPL-3.0-or-later WITH GCC-exception-3.1"
sqlite_version=$(sed -n 's/^version=//p' "$root/tools/fetch-sqlite.sh")

# The Debian package (amd64 or all) holding the library $1, found by its file name.
debian_package_of() {
    dpkg-query -S "*/$1" 2>/dev/null | awk -v so="/$1" -F': ' '
        substr($2, length($2) - length(so) + 1) == so && $2 ~ /^\/(usr\/)?lib(64)?\/(x86_64-linux-gnu\/)?[^\/]+$/ {
            split($1, p, ", "); sub(/:.*/, "", p[1]); print p[1]; exit }'
}

crlf_only() { [ "$(grep -c $'\r$' "$1")" = "$(grep -c '' "$1")" ] && [ -s "$1" ]; }
words() { tr -s ' \t\r\n' '\n\n\n\n' <"$1" | sed '/^$/d'; }

for artifact in "${artifacts[@]}"; do
    echo "== $artifact"
    bill=$packages/$artifact.spdx.json
    if [ ! -f "$bill" ] || ! jq -e . "$bill" >/dev/null 2>&1; then
        fail "$artifact: no readable bill $artifact.spdx.json"
        continue
    fi
    while IFS= read -r fault; do
        fail "$artifact.spdx.json: $fault"
    done < <(jq -r "$check_fields" "$bill")
    jq -e --arg sum "$(sha256sum "$artifact" | cut -d' ' -f1)" '
        (.relationships[] | select(.spdxElementId == "SPDXRef-DOCUMENT" and .relationshipType == "DESCRIBES")
         | .relatedSpdxElement) as $top
        | any(.packages[]; .SPDXID == $top and any(.checksums[]?; .algorithm == "SHA256" and .checksumValue == $sum))' \
        "$bill" >/dev/null || fail "$artifact: the described package does not carry the artifact's SHA-256"

    tree=$work/${artifact}.d
    mkdir -p "$tree"
    case $artifact in
        *.deb) dpkg-deb -x "$artifact" "$tree" ;;
        *.msi) msiextract -C "$tree" "$artifact" >/dev/null ;;
        *) 7z x -y -o"$tree" "$artifact" >/dev/null ;;
    esac

    # Licences that Debian's copyright files do not give in machine-readable form.
    while IFS= read -r wrong; do
        fail "$artifact: $wrong"
    done < <(jq -r --arg gcc "$gcc_runtime_licence" '
        .packages[] | select(.name | test("^(libstdc\\+\\+6?|libgcc(-s1)?|libsqlite3-0|SQLite)$"))
        | (if (.name | test("sqlite"; "i")) then "blessing" else $gcc end) as $want
        | select(.licenseDeclared != $want)
        | "\(.name): licence \(.licenseDeclared), not \($want)"' "$bill")

    links_qt=0 has_sqlite=0
    while IFS= read -r -d '' file; do
        rel=${file#"$tree"/}
        kind=$(file -b "$file")
        case $kind in ELF*) kind=elf ;; PE32*) kind=pe ;; *) continue ;; esac
        id=$(package_of_file "$rel")
        if [ -z "$id" ]; then
            fail "$artifact: $rel is not in the bill"
            continue
        fi
        name=$(basename "$rel")
        if [ "$kind" = elf ]; then
            for soname in $(readelf -d "$file" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p'); do
                case $soname in libQt6*) links_qt=1 ;; esac
                if [ "$soname" = libQt6Gui.so.6 ]; then
                    package=$(dpkg-query -S "$qt_plugin" | cut -d: -f1)
                    related "$id" "$package" "$(version_of "$package")" DEPENDS_ON ||
                        fail "$artifact: $rel loads $qt_plugin ($package): not in the bill"
                    for library in $qt_plugin_libraries; do
                        package=$(debian_package_of "$library")
                        named "$package" "$(version_of "$package")" ||
                            fail "$artifact: $rel's platform plugin loads $library ($package): not in the bill"
                    done
                fi
                package=$(debian_package_of "$soname")
                if [ -z "$package" ]; then
                    fail "$artifact: $rel needs $soname, which no Debian package here holds"
                elif ! related "$id" "$package" "$(version_of "$package")" DEPENDS_ON; then
                    fail "$artifact: $rel needs $soname ($package $(version_of "$package")): not in the bill"
                fi
            done
        else
            imports=$($objdump -p "$file" | sed -nE 's/.*DLL Name: (.*)/\1/p')
            for dll in $imports; do
                related "$id" "$dll" "" DEPENDS_ON || fail "$artifact: $rel imports $dll: not in the bill"
            done
            # A program of ours that imports no GCC runtime DLL has the runtime linked in.
            if [[ $name == reflash*.exe ]] && ! grep -qiE '^(libstdc\+\+-6|libgcc_s_seh-1|libwinpthread-1)\.dll$' <<<"$imports"; then
                for pair in "libstdc++ g++-mingw-w64-x86-64-posix" "libgcc gcc-mingw-w64-x86-64-posix" \
                            "winpthreads mingw-w64-x86-64-dev" "mingw-w64 runtime mingw-w64-x86-64-dev"; do
                    component=${pair% *}
                    package=${pair##* }
                    related "$id" "$component" "$(version_of "$package")" STATIC_LINK ||
                        fail "$artifact: $rel links $component ($package $(version_of "$package")) statically: not in the bill"
                done
            fi
        fi
        # SQLite leaves its database file header's text in the program; where it is compiled in
        # (Windows), the bill names the amalgamation the build took.
        if [ "$kind" = pe ] && grep -qa 'SQLite format 3' "$file"; then
            has_sqlite=1
            related "$id" SQLite "$sqlite_version" STATIC_LINK ||
                fail "$artifact: $rel has SQLite $sqlite_version compiled in: not in the bill"
        fi
        # The header-only libraries leave their type names in the program.
        if grep -qa 'json.exception' "$file"; then
            related "$id" nlohmann-json "$(version_of nlohmann-json3-dev)" STATIC_LINK ||
                fail "$artifact: $rel has nlohmann-json $(version_of nlohmann-json3-dev) compiled in: not in the bill"
        fi
        if grep -qaE 'N3CLI[0-9]+[A-Za-z]+E' "$file"; then
            related "$id" CLI11 "$(version_of libcli11-dev)" STATIC_LINK ||
                fail "$artifact: $rel has CLI11 $(version_of libcli11-dev) compiled in: not in the bill"
        fi
    done < <(find "$tree" -type f -print0)
    if [ "$links_qt" = 0 ] && jq -e 'any(.packages[]; .name | test("^libqt6"))' "$bill" >/dev/null; then
        fail "$artifact: no binary links Qt, yet the bill names it"
    fi

    case $artifact in
        *.deb)
            for guide in $(find "$tree" -path '*/usr/share/doc/*' -name 'README.txt*'); do
                [[ $guide == *.gz ]] && { gzip -dc "$guide" >"$work/guide"; guide=$work/guide; }
                ! grep -q $'\r' "$guide" || fail "$artifact: the user guide has CR line ends"
            done
            ;;
        *)
            for doc in README.txt LICENSE.txt; do
                found=$(find "$tree" -name "$doc" | head -1)
                if [ -z "$found" ]; then
                    fail "$artifact: no $doc"
                elif ! crlf_only "$found"; then
                    fail "$artifact: $doc has lines not ended by CR LF"
                fi
            done
            notices=$(find "$tree" -name THIRD-PARTY-NOTICES.txt | head -1)
            if [ "$has_sqlite" = 1 ] && ! grep -q "^SQLite $sqlite_version " "${notices:-/dev/null}"; then
                fail "$artifact: SQLite is compiled in, THIRD-PARTY-NOTICES.txt does not name it"
            fi
            licence=$(find "$tree" -name LICENSE.txt | head -1)
            if [ -n "$licence" ]; then
                sed -n '/^Apache License\r\?$/,$p' "$licence" >"$work/licence"
                diff -q <(words "$root/LICENSE") <(words "$work/licence") >/dev/null ||
                    fail "$artifact: LICENSE.txt's licence is not LICENSE's text"
                [ "$(awk 'length > 0' "$licence" | wc -l)" -lt 80 ] ||
                    fail "$artifact: LICENSE.txt is hard-wrapped, not a line per paragraph"
            fi
            ;;
    esac
    rm -rf "$tree"
done

echo "== winget manifest"
source "$root/build/linux-package/package-tests.env"
setup=reflash-$REFLASH_VERSION-win64-setup.exe
msi=reflash-$REFLASH_VERSION-win64.msi
if [ ! -d winget ]; then
    fail "no winget manifest (winget/)"
else
    product_code=$(msiinfo export "$msi" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductCode" { print $2 }')
    while IFS= read -r fault; do
        fail "winget: $fault"
    done < <(python3 - winget "$REFLASH_VERSION" "$setup" "$(sha256sum "$setup" | cut -d' ' -f1)" \
        "$msi" "$(sha256sum "$msi" | cut -d' ' -f1)" "$product_code" <<'PYTHON'
import glob, os, re, sys
import yaml

folder, version, setup, setup_sum, msi, msi_sum, product_code = sys.argv[1:]
# Each manifest type's required fields (the 1.6.0 schemas).
required = {
    "version": ["PackageIdentifier", "PackageVersion", "DefaultLocale", "ManifestType",
                "ManifestVersion"],
    "defaultLocale": ["PackageIdentifier", "PackageVersion", "PackageLocale", "Publisher",
                      "PackageName", "License", "ShortDescription", "ManifestType",
                      "ManifestVersion"],
    "installer": ["PackageIdentifier", "PackageVersion", "Installers", "ManifestType",
                  "ManifestVersion"],
}
identifier = re.compile(r'^[^.\s\\/:*?"<>|\x01-\x1f]{1,32}(\.[^.\s\\/:*?"<>|\x01-\x1f]{1,32}){1,7}$')
manifests = {}
for path in sorted(glob.glob(os.path.join(folder, "*.yaml"))):
    try:
        with open(path, encoding="utf-8") as f:
            data = yaml.safe_load(f)
    except yaml.YAMLError as error:
        print(f"{os.path.basename(path)}: not YAML: " + " ".join(str(error).split()))
        continue
    kind = data.get("ManifestType") if isinstance(data, dict) else None
    if kind not in required or kind in manifests:
        print(f"{os.path.basename(path)}: manifest type {kind!r}")
        continue
    manifests[kind] = data
    for field in required[kind]:
        if data.get(field) in (None, "", []):
            print(f"{kind}: no {field}")
    mv = str(data.get("ManifestVersion", ""))
    if not re.fullmatch(r"\d+\.\d+\.\d+", mv) or tuple(map(int, mv.split("."))) < (1, 6, 0):
        print(f"{kind}: ManifestVersion {mv!r}, not 1.6.0 or later")
for kind in required:
    if kind not in manifests:
        print(f"no {kind} manifest")
ids = {m.get("PackageIdentifier") for m in manifests.values()}
versions = {str(m.get("PackageVersion")) for m in manifests.values()}
if len(ids) != 1 or not identifier.match(str(next(iter(ids), ""))):
    print(f"package identifiers {sorted(map(str, ids))}")
if versions != {version}:
    print(f"versions {sorted(versions)}, not {version}")
installers = manifests.get("installer", {}).get("Installers") or []
expected = {"nullsoft": (setup, setup_sum, "/S"), "msi": (msi, msi_sum, None)}
seen = set()
for entry in installers:
    kind = entry.get("InstallerType")
    for field in ("Architecture", "InstallerUrl", "InstallerSha256"):
        if not entry.get(field):
            print(f"installer {kind}: no {field}")
    if kind not in expected or kind in seen:
        print(f"installer type {kind!r}")
        continue
    seen.add(kind)
    name, digest, silent = expected[kind]
    if str(entry.get("InstallerSha256", "")).lower() != digest:
        print(f"{kind}: InstallerSha256 is not {name}'s")
    if not re.match(r"^https?://.+/" + re.escape(name) + "$", str(entry.get("InstallerUrl", ""))):
        print(f"{kind}: InstallerUrl {entry.get('InstallerUrl')!r} does not name {name}")
    switches = entry.get("InstallerSwitches") or {}
    if silent and switches.get("Silent") != silent:
        print(f"{kind}: silent switch {switches.get('Silent')!r}, not {silent}")
    if kind == "msi":
        if not switches.get("Silent"):
            print("msi: no silent switch")
        if entry.get("ProductCode") != product_code:
            print(f"msi: ProductCode {entry.get('ProductCode')!r}, the MSI's is {product_code}")
for kind in expected:
    if kind not in seen:
        print(f"no {kind} installer")
PYTHON
    )
fi

if [ "$failures" -gt 0 ]; then
    echo "release files: $failures failures"
    exit 1
fi
echo "release files: all checks passed"
