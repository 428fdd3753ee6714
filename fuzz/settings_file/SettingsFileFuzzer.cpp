// The settings file's reader and writer on any bytes: IniFile in memory with a section, key and
// value from the input, and LoadDebugIndex / SaveDebugIndex on a real file in a folder of the
// run's own.
//
// Input:
//   byte 0   bit 0: the settings file is missing (the debug index read and write are tried on a
//            folder without it)
//   then a section, a key and a value, each a length byte (modulo 32) and that many bytes;
//   4 bytes: the number the debug index is set to; the rest: the file's text.
// The section, key and value are made writable first: a line end in any of them, a ']' in the
// section, an '=' in the key or a key that starts like a section header would make a different
// file, not a wrong write; the value loses its surrounding blanks, which a read trims, and a
// pair of quotes around it loses its first quote, since a read drops such a pair.
//
// Invariants:
// - ParseIniInteger agrees with a plain parse of the same rules (std::from_chars) on every text;
// - a read never changes the text; a value read back carries no line end, and no surrounding
//   blanks unless it stood between quotes;
// - after WriteString(s, k, v), ReadString(s, k) is v and every other key read from the file
//   reads as before; when the key was there, the text is the old one with only the old value
//   replaced by v; otherwise only the lines for the key (and its section, at the end) are
//   inserted at one place, with the text's line end; writing the same value again changes
//   nothing; after WriteInteger, ReadInteger gives the number back;
// - the file keeps its bytes through Load; LoadDebugIndex reads what IniFile reads; after
//   SaveDebugIndex the file holds exactly the in-memory write's text and the next load reads the
//   number saved; with no file nothing is read and nothing is created.
#include "FuzzSupport.h"

#include "app/IniFile.h"
#include "app/myDbgTool.h"
#include "diagnostics/IoError.h"
#include "platform/FileSystem.h"
#include "platform/Ports.h"

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <unistd.h>
#include <utility>
#include <vector>

namespace reflash::fuzz {
namespace {

bool IsBlank(char c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
}

std::string_view Trim(std::string_view text) {
    while (!text.empty() && IsBlank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && IsBlank(text.back()))
        text.remove_suffix(1);
    return text;
}

bool SameName(std::string_view a, std::string_view b) {
    a = Trim(a);
    b = Trim(b);
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

// The number rules, parsed with the standard library: decimal in the signed 32-bit range, or
// hexadecimal after "0x", "0X" or "$" up to 0xFFFFFFFF, taken as its 32-bit pattern.
std::optional<int32_t> PlainParse(std::string_view text) {
    text = Trim(text);
    std::string_view hex;
    bool isHex = false;
    if (!text.empty() && text.front() == '$') {
        hex = text.substr(1);
        isHex = true;
    } else if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        hex = text.substr(2);
        isHex = true;
    }
    if (isHex) {
        uint64_t value = 0;
        const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
        if (hex.empty() || error != std::errc() || end != hex.data() + hex.size() ||
            value > 0xFFFFFFFFu)
            return std::nullopt;
        return static_cast<int32_t>(static_cast<uint32_t>(value));
    }
    int32_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (text.empty() || error != std::errc() || end != text.data() + text.size())
        return std::nullopt;
    return value;
}

void CheckParse(std::string_view text) {
    FUZZ_CHECK(ParseIniInteger(text) == PlainParse(text));
}

std::string TakeString(Input& input) {
    const std::vector<uint8_t> bytes = input.Take(input.Byte() % 32);
    return std::string(bytes.begin(), bytes.end());
}

void Replace(std::string& text, char from, char to) {
    for (char& c : text)
        if (c == from)
            c = to;
}

// The (section, key) pairs that the text's own lines name, as far as a simple look finds them:
// the probes whose values must survive a write to another key.
std::vector<std::pair<std::string, std::string>> Probes(const std::string& text) {
    std::vector<std::pair<std::string, std::string>> probes;
    std::string section;
    for (std::size_t pos = 0; pos < text.size() && probes.size() < 24;) {
        std::size_t end = text.find('\n', pos);
        if (end == std::string::npos)
            end = text.size();
        const std::string_view line = Trim(std::string_view(text).substr(pos, end - pos));
        pos = end + 1;
        if (!line.empty() && line.front() == '[' && line.find(']') != std::string_view::npos) {
            section = std::string(line.substr(1, line.find(']') - 1));
            continue;
        }
        const std::size_t equals = line.find('=');
        if (equals != std::string_view::npos)
            probes.emplace_back(section, std::string(line.substr(0, equals)));
    }
    return probes;
}

// The text's line end: that of its first line; CR LF when it has none.
std::string LineEndOf(const std::string& text) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string::npos)
        return "\r\n";
    return lf > 0 && text[lf - 1] == '\r' ? "\r\n" : "\n";
}

std::size_t CommonPrefix(const std::string& a, const std::string& b) {
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && a[n] == b[n])
        ++n;
    return n;
}

std::size_t CommonSuffix(const std::string& a, const std::string& b) {
    std::size_t n = 0;
    while (n < a.size() && n < b.size() && a[a.size() - 1 - n] == b[b.size() - 1 - n])
        ++n;
    return n;
}

// Whether `after` is `before` with `removed` (at some place) replaced by `added`.
bool ReplacedOnce(const std::string& before, const std::string& after, const std::string& removed,
                  const std::string& added) {
    if (before.size() < removed.size() ||
        after.size() != before.size() - removed.size() + added.size())
        return false;
    const std::size_t kept = before.size() - removed.size(); // bytes before and after the place
    const std::size_t prefix = CommonPrefix(before, after);
    const std::size_t suffix = CommonSuffix(before, after);
    const std::size_t first = kept > suffix ? kept - suffix : 0;
    for (std::size_t at = first; at <= std::min(prefix, kept); ++at)
        if (before.compare(at, removed.size(), removed) == 0 &&
            after.compare(at, added.size(), added) == 0)
            return true;
    return false;
}

// WriteString on `text` with every check of a write; returns the text written.
std::string CheckedWrite(const std::string& text, const std::string& section,
                         const std::string& key, const std::string& value) {
    IniFile ini(text);
    const std::optional<std::string> old = ini.ReadString(section, key);
    const auto probes = Probes(text);
    std::vector<std::optional<std::string>> probed;
    for (const auto& [s, k] : probes)
        probed.push_back(ini.ReadString(s, k));
    FUZZ_CHECK(ini.Text() == text);

    ini.WriteString(section, key, value);
    const std::string& after = ini.Text();
    FUZZ_CHECK(ini.ReadString(section, key) == value);
    for (std::size_t i = 0; i < probes.size(); ++i)
        if (!(SameName(probes[i].first, section) && SameName(probes[i].second, key)))
            FUZZ_CHECK(ini.ReadString(probes[i].first, probes[i].second) == probed[i]);

    if (old) {
        // The old value as it stood, maybe between a pair of quotes.
        FUZZ_CHECK(ReplacedOnce(text, after, *old, value) ||
                   ReplacedOnce(text, after, '"' + *old + '"', value) ||
                   ReplacedOnce(text, after, '\'' + *old + '\'', value));
    } else {
        const std::string end = LineEndOf(text);
        const std::string line = key + "=" + value + end;
        const std::string header = "[" + section + "]" + end;
        // A text that is only a byte-order mark needs no line end before the new section.
        const bool unended = !text.empty() && text.back() != '\n' && text != "\xEF\xBB\xBF";
        // In a section that is there, at one place; a new section only at the very end.
        const bool inSection =
            ReplacedOnce(text, after, "", line) || ReplacedOnce(text, after, "", end + line);
        const bool atEnd = after == text + (unended ? end : "") + header + line;
        FUZZ_CHECK(inSection || atEnd);
    }

    IniFile again(after);
    again.WriteString(section, key, value);
    FUZZ_CHECK(again.Text() == after);
    return after;
}

// The run's own folder for the settings file, removed at exit.
const std::string& Folder() {
    static const std::string folder = [] {
        const char* tmp = std::getenv("TMPDIR");
        std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/reflash-fuzz-XXXXXX";
        FUZZ_CHECK(::mkdtemp(pattern.data()) != nullptr);
        return pattern + "/";
    }();
    return folder;
}

void RemoveFolder() {
    std::remove((Folder() + myDbgTool::kSettingsFileName).c_str());
    ::rmdir(Folder().c_str());
}

void WriteFile(const std::string& path, const std::string& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    FUZZ_CHECK(file != nullptr);
    FUZZ_CHECK(std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size());
    FUZZ_CHECK(std::fclose(file) == 0);
}

void CheckSettingsFile(const std::string& text, int32_t number, bool missing) {
    const std::string& folder = Folder();
    const std::string path = folder + myDbgTool::kSettingsFileName;
    if (missing) {
        std::remove(path.c_str());
        myDbgTool::DebugIndex = number == 0 ? 1 : number;
        myDbgTool::LoadDebugIndex(folder);
        FUZZ_CHECK(myDbgTool::DebugIndex == 0);
        myDbgTool::DebugIndex = number;
        myDbgTool::SaveDebugIndex(folder);
        FUZZ_CHECK(KindOfPath(path) == PathKind::Absent);
        return;
    }
    WriteFile(path, text);
    FUZZ_CHECK(IniFile::Load(path).Text() == text);
    myDbgTool::DebugIndex = ~IniFile(text).ReadInteger("main", "debug_index", 0);
    myDbgTool::LoadDebugIndex(folder);
    FUZZ_CHECK(myDbgTool::DebugIndex == IniFile(text).ReadInteger("main", "debug_index", 0));

    const std::string expected = CheckedWrite(text, "Main", "debug_index", std::to_string(number));
    myDbgTool::DebugIndex = number;
    myDbgTool::SaveDebugIndex(folder);
    FUZZ_CHECK(IniFile::Load(path).Text() == expected);
    myDbgTool::DebugIndex = ~number;
    myDbgTool::LoadDebugIndex(folder);
    FUZZ_CHECK(myDbgTool::DebugIndex == number);
}

void RunOne(const uint8_t* data, std::size_t size) {
    Input input(data, size);
    const uint8_t flags = input.Byte();
    std::string section = TakeString(input);
    std::string key = TakeString(input);
    std::string value = TakeString(input);
    const int32_t number = static_cast<int32_t>(input.U32());
    const std::vector<uint8_t> rest = input.Rest();
    const std::string text(rest.begin(), rest.end());

    CheckParse(value);
    CheckParse(text);

    Replace(section, '\n', '_');
    Replace(section, ']', '_');
    Replace(key, '\n', '_');
    Replace(key, '=', '_');
    if (const std::string_view trimmed = Trim(key); !trimmed.empty() && trimmed.front() == '[')
        key[static_cast<std::size_t>(trimmed.data() - key.data())] = '_';
    Replace(value, '\n', '_');
    value = std::string(Trim(value));
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value.front() = '_';

    IniFile ini(text);
    if (const auto read = ini.ReadString(section, key)) {
        FUZZ_CHECK(*read == Trim(*read) || text.find('"' + *read + '"') != std::string::npos ||
                   text.find('\'' + *read + '\'') != std::string::npos);
        FUZZ_CHECK(read->find('\n') == std::string::npos);
        FUZZ_CHECK(text.find(*read) != std::string::npos);
        CheckParse(*read);
    }

    const std::string written = CheckedWrite(text, section, key, value);
    IniFile numbered(written);
    numbered.WriteInteger(section, key, number);
    FUZZ_CHECK(numbered.ReadInteger(section, key, ~number) == number);

    CheckSettingsFile(text, number, (flags & 1) != 0);
}

} // namespace
} // namespace reflash::fuzz

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    // The folder first, so that it is still there when the exit handler runs.
    reflash::fuzz::Folder();
    std::atexit(reflash::fuzz::RemoveFolder);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
    reflash::fuzz::RunOne(data, size);
    return 0;
}
