#include "cli/Printer.h"

#include "platform/Text.h"

#include <cstdio>

namespace reflash::cli {

namespace {

// Every text of the document as UTF-8: what is not UTF-8 yet is taken as Windows-1252, the
// core's own encoding.
void ToUtf8(Json& value) {
    if (value.is_string()) {
        const std::string& text = value.get_ref<const std::string&>();
        if (!IsUtf8(text))
            value = Cp1252ToUtf8(text);
    } else if (value.is_structured()) {
        for (auto& element : value)
            ToUtf8(element);
    }
}

// A line of --json-lines: its type, then the fields of `fields`.
Json Line(const char* type, const Json& fields) {
    Json line;
    line["type"] = type;
    for (const auto& [key, value] : fields.items())
        line[key] = value;
    return line;
}

} // namespace

std::string Dump(Json document) {
    ToUtf8(document);
    return document.dump(2, ' ', false, Json::error_handler_t::replace) + "\n";
}

std::string Compact(Json document) {
    ToUtf8(document);
    return document.dump(-1, ' ', false, Json::error_handler_t::replace);
}

void WriteStderrLine(const std::string& line) {
    const std::string text = line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

bool WriteStdout(const std::string& text) {
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    return std::fflush(stdout) == 0 && written;
}

bool Printer::Out(const std::string& line) const {
    const bool ok = output_.out(line);
    written_ = written_ && ok;
    return ok;
}

void Printer::Err(const std::string& line) const {
    if (output_.err)
        output_.err(line);
}

void Printer::Result(const std::string& text, const Json& result) const {
    if (output_.format == OutputFormat::Text) {
        Out(text);
    } else if (output_.format == OutputFormat::JsonLines) {
        Json line = Line("result", result);
        line["bridge_library"] = output_.library;
        Out(Compact(line));
    }
}

// --json-lines at the end: for list a line per device, for a command of one result its line;
// then the summary (a run over several plates has written its results as they came).
void Printer::Lines(const Json& document) const {
    Json summary = Line("summary", Json::object());
    summary["command"] = document["command"];
    if (document.contains("devices")) {
        int plates = 0, identified = 0;
        for (const Json& device : document["devices"]) {
            Json line = Line("device", device);
            line["bridge_library"] = document["bridge_library"];
            Out(Compact(line));
            if (device.contains("plate") && !device["plate"].is_null()) {
                ++plates;
                identified += device["plate"]["identified"].get<bool>() ? 1 : 0;
            }
        }
        summary["devices"] = document["devices"].size();
        summary["plates"] = plates;
        summary["identified"] = identified;
    } else if (document.contains("summary")) {
        for (const auto& [key, value] : document["summary"].items())
            summary[key] = value;
    } else if (document["command"].is_string() && document.contains("attempts")) {
        Out(Compact(Line("result", document)));
        const std::string outcome = document.value("outcome", "");
        summary["done"] = outcome == "ok" ? 1 : 0;
        summary["failed"] = outcome == "failed" ? 1 : 0;
        summary["skipped"] = outcome == "skipped" ? 1 : 0;
        summary["interrupted"] = outcome == "interrupted" ? 1 : 0;
    }
    summary["exit_code"] = document["exit_code"];
    if (document.contains("error"))
        summary["error"] = document["error"];
    summary["bridge_library"] = document["bridge_library"];
    Out(Compact(summary));
}

void Printer::Final(CommandResult& result) const {
    result.json["bridge_library"] = output_.library;
    if (output_.format == OutputFormat::Json) {
        std::string document = Dump(result.json);
        document.pop_back(); // the line end is Out's
        Out(document);
    } else if (output_.format == OutputFormat::JsonLines) {
        Lines(result.json);
    } else if (!result.text.empty()) {
        Out(result.text);
    }
    if (!result.error.empty())
        WriteStderrLine("reflash-cli: " + result.error);
}

} // namespace reflash::cli
