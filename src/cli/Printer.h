#pragma once
#include "cli/Command.h"

#include <functional>
#include <string>

namespace reflash::cli {

// How results reach standard output.
enum class OutputFormat {
    Text,      // lines for people
    Json,      // one document at the end
    JsonLines, // one compact document per line, flushed per line: a line per result, a summary
};

// Where the printer writes.
// Its moves are nlohmann::json's, noexcept: the check takes the library's invariant assertion
// for a throw.
// NOLINTNEXTLINE(bugprone-exception-escape)
struct RunOutput {
    OutputFormat format = OutputFormat::Text;
    // A line on standard output, flushed; false when it could not be written.
    std::function<bool(const std::string& line)> out;
    // A line on standard error (the tally); empty when quiet.
    std::function<void(const std::string& line)> err;
    // What every result line and the summary carry: the bridge library.
    Json library;
};

// The one printer of the program's results, in its three formats.
class Printer {
public:
    explicit Printer(RunOutput output) : output_(std::move(output)) {}

    OutputFormat Format() const { return output_.format; }
    const Json& Library() const { return output_.library; }
    // A line on standard error; nothing when quiet.
    void Err(const std::string& line) const;
    // One result of a run over several plates, as it comes: its line for people (`text`), or
    // its JSON line.
    void Result(const std::string& text, const Json& result) const;
    // The command's end: the whole document (JSON), the summary line after the lines of a
    // command that had not written them yet (JSON lines), or the text; then the error on
    // standard error. The document gets the bridge library.
    void Final(CommandResult& result) const;
    // Whether everything meant for standard output got there.
    bool Written() const { return written_; }

private:
    bool Out(const std::string& line) const;
    void Lines(const Json& document) const;

    RunOutput output_;
    mutable bool written_ = true;
};

// The document as the JSON output writes it (indented; texts as UTF-8), and compact.
std::string Dump(Json document);
std::string Compact(Json document);
// A line on standard error, flushed; dropped when it cannot be written.
void WriteStderrLine(const std::string& line);
// False when the text did not all reach standard output (a full disk, a closed pipe).
bool WriteStdout(const std::string& text);

} // namespace reflash::cli
