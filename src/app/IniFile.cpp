#include "app/IniFile.h"

#include "diagnostics/IoError.h"
#include "platform/FileSystem.h"

#include <cerrno>
#include <cstdio>
#include <system_error>

namespace reflash {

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

char LowerAscii(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (LowerAscii(a[i]) != LowerAscii(b[i]))
            return false;
    return true;
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// One line of the text: its characters [begin, textEnd) and its line end [textEnd, end), which is
// LF, CR LF or nothing (the last line).
struct Line {
    std::size_t begin;
    std::size_t textEnd;
    std::size_t end;
};

Line LineAt(const std::string& text, std::size_t begin) {
    const std::size_t lf = text.find('\n', begin);
    if (lf == std::string::npos)
        return {begin, text.size(), text.size()};
    const std::size_t textEnd = lf > begin && text[lf - 1] == '\r' ? lf - 1 : lf;
    return {begin, textEnd, lf + 1};
}

// The name of a section header "[name]", blanks trimmed; nothing for any other line.
std::optional<std::string_view> SectionName(std::string_view line) {
    line = Trim(line);
    if (line.empty() || line.front() != '[')
        return std::nullopt;
    const std::size_t close = line.find(']');
    if (close == std::string_view::npos)
        return std::nullopt;
    return Trim(line.substr(1, close - 1));
}

// Where a key is, or where it would go, in the text.
struct Location {
    bool sectionFound = false;
    // For a missing key: the end of the section's last non-blank line, and whether that line
    // lacks a line end (it is then the text's last line).
    std::size_t insertAt = 0;
    bool insertNeedsLineEnd = false;
    bool keyFound = false;
    // The key's value, blanks excluded (an empty range right after the blanks when it is empty).
    std::size_t valueBegin = 0;
    std::size_t valueEnd = 0;
};

// The UTF-8 byte-order mark that editors put at the start of a file.
constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";

Location Locate(const std::string& text, std::string_view section, std::string_view key) {
    Location where;
    for (std::size_t pos = 0; pos < text.size();) {
        const Line line = LineAt(text, pos);
        pos = line.end;
        // A byte-order mark before the first line is not part of it (it stays in the text).
        std::size_t contentBegin = line.begin;
        if (line.begin == 0 && std::string_view(text).substr(0, line.textEnd).starts_with(kUtf8Bom))
            contentBegin += kUtf8Bom.size();
        const std::string_view content(text.data() + contentBegin, line.textEnd - contentBegin);
        if (const auto name = SectionName(content)) {
            if (where.sectionFound)
                break; // only the first section of that name counts
            if (EqualsIgnoringCase(*name, Trim(section))) {
                where.sectionFound = true;
                where.insertAt = line.end;
                where.insertNeedsLineEnd = line.end == line.textEnd;
            }
            continue;
        }
        if (!where.sectionFound)
            continue;
        if (!Trim(content).empty()) {
            where.insertAt = line.end;
            where.insertNeedsLineEnd = line.end == line.textEnd;
        }
        const std::size_t equals = content.find('=');
        if (equals == std::string_view::npos ||
            !EqualsIgnoringCase(Trim(content.substr(0, equals)), Trim(key)))
            continue;
        std::size_t valueBegin = contentBegin + equals + 1;
        std::size_t valueEnd = line.textEnd;
        while (valueBegin < valueEnd && IsBlank(text[valueBegin]))
            ++valueBegin;
        while (valueEnd > valueBegin && IsBlank(text[valueEnd - 1]))
            --valueEnd;
        where.keyFound = true;
        where.valueBegin = valueBegin;
        where.valueEnd = valueEnd;
        break; // the first occurrence of the key counts
    }
    return where;
}

// The text's line-end style: that of its first line end; CR LF, the Windows one, when it has none.
const char* LineEndOf(const std::string& text) {
    const std::size_t lf = text.find('\n');
    if (lf == std::string::npos)
        return "\r\n";
    return lf > 0 && text[lf - 1] == '\r' ? "\r\n" : "\n";
}

[[noreturn]] void RaiseFileError(const char* what, const std::filesystem::path& path, int error) {
    throw IoError(std::string(what) + " \"" + WindowText(path) +
                  "\": " + std::generic_category().message(error));
}

// The hexadecimal digits after "$" or "0x": at most 32 bits, read as unsigned and wrapped
// ($FFFFFFFF is -1).
std::optional<int32_t> ParseHexValue(std::string_view hex) {
    if (hex.empty())
        return std::nullopt;
    uint64_t value = 0;
    for (const char c : hex) {
        const int digit = HexDigit(c);
        if (digit < 0)
            return std::nullopt;
        value = value * 16 + static_cast<uint64_t>(digit);
        if (value > 0xFFFFFFFFu)
            return std::nullopt;
    }
    return static_cast<int32_t>(static_cast<uint32_t>(value));
}

// Decimal digits with an optional leading '-', within the range of int32_t.
std::optional<int32_t> ParseDecimalValue(std::string_view text) {
    const bool negative = !text.empty() && text.front() == '-';
    if (negative)
        text.remove_prefix(1);
    if (text.empty())
        return std::nullopt;
    const int64_t limit = negative ? 2147483648LL : 2147483647LL;
    int64_t value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        value = value * 10 + (c - '0');
        if (value > limit)
            return std::nullopt;
    }
    return static_cast<int32_t>(negative ? -value : value);
}

} // namespace

std::optional<int32_t> ParseIniInteger(std::string_view text) {
    text = Trim(text);
    if (!text.empty() && text.front() == '$')
        return ParseHexValue(text.substr(1));
    if (text.size() >= 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X'))
        return ParseHexValue(text.substr(2));
    return ParseDecimalValue(text);
}

IniFile IniFile::Load(const std::string& path) {
    return Load(WindowPath(path));
}

IniFile IniFile::Load(const std::filesystem::path& path) {
    std::FILE* file = OpenFile(path, "rb");
    if (file == nullptr)
        RaiseFileError("Cannot open the file", path, errno);
    std::string text;
    char chunk[64 * 1024];
    for (;;) {
        const std::size_t n = std::fread(chunk, 1, sizeof chunk, file);
        text.append(chunk, n);
        if (text.size() > kMaxFileBytes) {
            std::fclose(file);
            throw IoError("The file \"" + WindowText(path) + "\" is too large for a settings file");
        }
        if (n < sizeof chunk)
            break;
    }
    const int readError = errno;
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (failed)
        RaiseFileError("Cannot read the file", path, readError);
    return IniFile(std::move(text));
}

void IniFile::Save(const std::string& path) const {
    Save(WindowPath(path));
}

void IniFile::Save(const std::filesystem::path& path) const {
    // Opened for update first, which never creates a file and fails on one that cannot be
    // written, before anything of it is lost; then truncated and written whole.
    std::FILE* file = OpenFile(path, "r+b");
    if (file == nullptr)
        RaiseFileError("Cannot open the file for writing", path, errno);
    std::fclose(file);
    WriteWhole(path, "Cannot open the file for writing");
}

void IniFile::SaveAsNew(const std::filesystem::path& path) const {
    WriteWhole(path, "Cannot create the file");
}

void IniFile::WriteWhole(const std::filesystem::path& path, const char* openFailure) const {
    std::FILE* file = OpenFile(path, "wb");
    if (file == nullptr)
        RaiseFileError(openFailure, path, errno);
    const bool written = std::fwrite(text_.data(), 1, text_.size(), file) == text_.size();
    const int writeError = errno;
    const bool closed = std::fclose(file) == 0;
    if (!written)
        RaiseFileError("Cannot write the file", path, writeError);
    if (!closed)
        RaiseFileError("Cannot close the file", path, errno);
}

std::optional<std::string> IniFile::ReadString(std::string_view section,
                                               std::string_view key) const {
    const Location where = Locate(text_, section, key);
    if (!where.keyFound)
        return std::nullopt;
    std::string_view value(text_.data() + where.valueBegin, where.valueEnd - where.valueBegin);
    // One pair of quotes around the whole value is not part of it, as the Windows profile
    // functions read it: "5" and '5' read as 5.
    if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
        value.back() == value.front())
        value = value.substr(1, value.size() - 2);
    return std::string(value);
}

int32_t IniFile::ReadInteger(std::string_view section, std::string_view key,
                             int32_t defaultValue) const {
    const auto value = ReadString(section, key);
    if (!value)
        return defaultValue;
    return ParseIniInteger(*value).value_or(defaultValue);
}

void IniFile::WriteString(std::string_view section, std::string_view key, std::string_view value) {
    const Location where = Locate(text_, section, key);
    const std::string lineEnd = LineEndOf(text_);
    if (where.keyFound) {
        text_.replace(where.valueBegin, where.valueEnd - where.valueBegin, value);
        return;
    }
    std::string added;
    // After a last line that has no line end, that line gets one first.
    const bool afterUnendedLine = where.sectionFound
                                      ? where.insertNeedsLineEnd
                                      : !text_.empty() && text_.back() != '\n' && text_ != kUtf8Bom;
    if (afterUnendedLine)
        added += lineEnd;
    if (!where.sectionFound)
        added.append("[").append(section).append("]").append(lineEnd);
    added.append(key).append("=").append(value).append(lineEnd);
    text_.insert(where.sectionFound ? where.insertAt : text_.size(), added);
}

void IniFile::WriteInteger(std::string_view section, std::string_view key, int32_t value) {
    WriteString(section, key, std::to_string(value));
}

} // namespace reflash
