#pragma once
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>

namespace reflash {

// The little the settings file and the log file ask of the file system beyond the standard
// library. One implementation file per system (platform/linux/FileSystem.cpp,
// platform/win32/FileSystem.cpp), chosen by the build; this header includes no system header.
//
// Two kinds of path: the window's (its settings file and its log, KindOfPath and
// AppendToExistingFile) are in the system's 8-bit code page, as the window has always taken them;
// reflash-cli's (OpenFile, AppendRecord, AppendRefusal) are UTF-8, the program's own strings,
// and reach Windows through its wide-character calls so that any name can be opened.

enum class PathKind {
    Absent,      // nothing at the path, or a path that cannot be examined
    RegularFile, // a plain file
    Other,       // a folder, a device, a pipe, a socket: anything that is not a plain file
};

// The path that the window's 8-bit text names (Windows: the ANSI code page, as the system's
// "A" calls read it).
std::filesystem::path WindowPath(const std::string& text);
// The path as the window's 8-bit texts spell it (Windows: a character outside the code page
// becomes '?'), for messages.
std::string WindowText(const std::filesystem::path& path);

// What is at the path (symbolic links followed). Never blocks, never fails.
PathKind KindOfPath(const std::string& path);
PathKind KindOfPath(const std::filesystem::path& path);

struct AppendResult {
    enum Outcome {
        Appended,   // every byte is at the file's end
        NoFile,     // nothing was written: no regular file at the path (also one that vanished
                    // or was replaced by something else since the caller looked)
        OpenFailed, // the file is there but could not be opened for appending
        WriteFailed,
        CloseFailed,
    };
    Outcome outcome = NoFile;
    // The system's reason for a failure ("Permission denied"); empty otherwise.
    std::string reason;
};

// Appends `bytes` to the regular file at `path` in one write, never creating the file: POSIX
// open with O_APPEND and without O_CREAT, Windows CreateFile with OPEN_EXISTING and
// FILE_APPEND_DATA. Each write lands at the file's end as it is at that moment, so the bytes of
// another process appending to the same file are never overwritten. The file is closed again
// before this returns. Never blocks on a pipe or a device in the file's place. Any thread.
AppendResult AppendToExistingFile(const std::string& path, std::string_view bytes);
AppendResult AppendToExistingFile(const std::filesystem::path& path, std::string_view bytes);

// Appends `bytes` to the file at `path` (UTF-8) in one write, creating the file when it is
// missing, and flushes them to the device before it returns (fsync, FlushFileBuffers): a record
// that it says Appended is on disk. For the records a program is told to keep, so it writes to
// whatever is at the path (a device such as /dev/full too, which has nothing to flush). The file
// is opened again at each call, so a log moved away meanwhile is begun anew. A record starts on
// a line of its own: when the file's last byte is not a line end (a crash cut the last record
// short), a '\n' goes first, in the same write. Any thread.
AppendResult AppendRecord(const std::string& path, std::string_view bytes);

// Whether AppendRecord will have a place at `path`: opens it as AppendRecord does (created when
// missing), writing nothing, and closes it again. Empty when it can be opened; the system's
// reason otherwise ("Is a directory", "Permission denied"; on Windows the system's message, as
// UTF-8).
std::string AppendRefusal(const std::string& path);

// std::fopen for a UTF-8 path: on Windows _wfopen, so that a name outside the ANSI code page is
// the name opened. Null with errno set when it cannot.
std::FILE* OpenFile(const std::string& path, const char* mode);
// std::fopen for a path (Windows: _wfopen of its wide name).
std::FILE* OpenFile(const std::filesystem::path& path, const char* mode);

} // namespace reflash
