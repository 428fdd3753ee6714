#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace reflash {

// A whole number as Windows-style profile files hold it: decimal with an optional minus sign, or
// hexadecimal after a leading "0x", "0X" or "$". Blanks around the number are ignored. Decimal
// must lie within the signed 32-bit range; hexadecimal takes up to 8 significant digits and wraps
// into the signed range as the Windows toolkit's StrToInt does ("$FFFFFFFF" is -1). Anything
// else (empty, other characters, too large) is not a number.
std::optional<int32_t> ParseIniInteger(std::string_view text);

// A Windows-style INI text held as its bytes. Reads never change it; a write changes only the
// bytes of the value it replaces, or adds the lines it needs, so every other byte of the text is
// kept: comments, blank lines, odd bytes (NUL, invalid UTF-8) and each line's own line end.
//
// The reading rules are those of the Windows profile functions: a section starts at a line
// "[name]" (blanks around it allowed); a key line is "key=value" within a section; section and
// key names compare without letter case (ASCII) and without surrounding blanks; of a section or a
// key given twice, the first one counts. Lines end with LF or CR LF. A UTF-8 byte-order mark at
// the start of the text (which editors add) is read past, and kept by every write.
class IniFile {
public:
    // Files above this size are refused rather than read: a settings file holds a few lines, and
    // a file this large is not one (it might be anything up to the size of the disk).
    static constexpr std::size_t kMaxFileBytes = std::size_t{64} * 1024 * 1024;

    explicit IniFile(std::string text = {}) : text_(std::move(text)) {}

    // Reads the whole file. Raises IoError when it cannot be opened or read (a folder, no
    // permission) or when it is larger than kMaxFileBytes.
    // `path` as 8-bit text (the window's), or as a path, which reaches any name.
    static IniFile Load(const std::string& path);
    static IniFile Load(const std::filesystem::path& path);

    // Writes the text back over the file (which is never created here when missing: the file
    // must exist). Raises IoError when the file cannot be opened, written or closed.
    void Save(const std::string& path) const;
    void Save(const std::filesystem::path& path) const;

    // Writes the text into a new file at `path`, in a folder that exists. Raises IoError when
    // the file cannot be made, written or closed.
    void SaveAsNew(const std::filesystem::path& path) const;

    // The value of the first matching key of the first matching section, blanks trimmed and then
    // one pair of double or single quotes around it dropped (debug_index="5" reads as 5);
    // nothing when there is no such key.
    std::optional<std::string> ReadString(std::string_view section, std::string_view key) const;

    // The key's value as a whole number (ParseIniInteger), or `defaultValue` when the key is
    // missing or its value is not a number.
    int32_t ReadInteger(std::string_view section, std::string_view key, int32_t defaultValue) const;

    // Sets the value of the first matching key of the first matching section (the whole value,
    // quotes and all, gives way to `value`). A missing key is added after the last non-blank line
    // of that section; a missing section is added at the end of the text, headed `section` as
    // spelt here. New lines take the text's line-end style (that of its first line end; CR LF
    // when it has none).
    void WriteString(std::string_view section, std::string_view key, std::string_view value);

    // WriteString with the number as decimal text.
    void WriteInteger(std::string_view section, std::string_view key, int32_t value);

    const std::string& Text() const { return text_; }

private:
    void WriteWhole(const std::filesystem::path& path, const char* openFailure) const;

    std::string text_;
};

} // namespace reflash
