#include "cli/commands/PlateJobs.h"

#include "cli/Documents.h"
#include "cli/commands/PlateLog.h"
#include "platform/Text.h"

#include <algorithm>
#include <memory>
#include <thread>

namespace reflash::cli {

namespace {

using SteadyTime = std::chrono::steady_clock::time_point;

// The last line the child wrote on its standard error, for the reason it gave no result.
std::string LastLine(const std::string& text) {
    size_t end = text.find_last_not_of("\r\n");
    if (end == std::string::npos)
        return {};
    const size_t start = text.find_last_of('\n', end);
    return text.substr(start == std::string::npos ? 0 : start + 1,
                       end - (start == std::string::npos ? 0 : start + 1) + 1);
}

// The child's document, when it is a whole `reset` result of the exit code the child ended with.
std::optional<Json> ResetDocumentOf(const std::string& output, const ChildExit& exit) {
    Json document = Json::parse(output, nullptr, /*allow_exceptions=*/false);
    if (!document.is_object() || document.value("command", Json()) != "reset")
        return std::nullopt;
    const auto code = document.find("exit_code");
    const auto outcome = document.find("outcome");
    const auto attempts = document.find("attempts");
    if (code == document.end() || !code->is_number_integer() || code->get<int>() != exit.code ||
        outcome == document.end() || !outcome->is_string() || attempts == document.end() ||
        !attempts->is_array() || attempts->empty())
        return std::nullopt;
    return document;
}

std::string Exited(const ChildExit& exit) {
    return exit.signal != 0 ? "was ended by signal " + std::to_string(exit.signal)
                            : "exited with " + std::to_string(exit.code);
}

// A result the child did not write: its plate failed for `reason`.
CommandResult Unwritten(const std::string& serial, const ResetOptions& reset, int code,
                        const char* reason, const std::string& error) {
    CommandResult result;
    result.json = CommandDocument("reset");
    result.json["value"] = reset.request.value;
    result.json["serial"] = serial;
    result.json["verify"] = reset.request.verify;
    result.json["dry_run"] = false;
    result.json["reason"] = reason;
    result = WithOutcome(Documented(Fail(std::move(result), code, error)));
    result.json["attempts"] = Json::array({AttemptDocument(result)});
    return result;
}

CommandResult Died(const std::string& serial, const ChildEnd& end, const ResetOptions& reset) {
    std::string error = "the program for plate " + serial + " ";
    if (!end.exit)
        error += "could not be started: " + end.failure;
    else if (end.timedOut)
        error += "hung past its deadline and was killed";
    else
        error += Exited(*end.exit) + " without writing its result";
    if (const std::string said = LastLine(end.errors); !said.empty())
        error += " (it said: " + said + ")";
    if (end.timedOut)
        return Unwritten(serial, reset, exit_code::kTimedOut, "timeout", error);
    return Unwritten(serial, reset, exit_code::kUnexpected, "child_died", error);
}

} // namespace

std::vector<std::string> ChildArguments(const ResetOptions& reset, const CommonOptions& common,
                                        const std::string& plateSerial) {
    std::vector<std::string> arguments = {
        "reset",  "--serial", Cp1252ToUtf8(plateSerial),
        "--json", "--value",  std::to_string(reset.request.value)};
    if (reset.request.verify)
        arguments.emplace_back("--verify");
    if (common.retries > 0)
        arguments.insert(arguments.end(), {"--retries", std::to_string(common.retries)});
    if (common.timeoutSeconds > 0)
        arguments.insert(arguments.end(), {"--timeout", std::to_string(common.timeoutSeconds)});
    if (common.trace && common.trace->find("{serial}") != std::string::npos)
        arguments.insert(arguments.end(), {"--trace", *common.trace});
    if (common.hardwareOnly)
        arguments.emplace_back("--hardware-only");
    if (common.backend != "auto")
        arguments.insert(arguments.end(), {"--backend", common.backend});
    return arguments;
}

ChildEnding ChildEndingFor(int interruptExitCode) {
    switch (interruptExitCode) {
    case 128 + 1: return ChildEnding::HangUp;     // SIGHUP
    case 128 + 15: return ChildEnding::Terminate; // SIGTERM
    default: return ChildEnding::Interrupt;
    }
}

PlateResult ChildResult(const std::string& plateSerial, const ChildEnd& end,
                        const ResetOptions& reset) {
    PlateResult plate;
    plate.serial = Cp1252ToUtf8(plateSerial);
    plate.roadId = NewRoadId();
    std::optional<Json> document;
    if (end.exit && end.exit->signal == 0 && !end.timedOut)
        document = ResetDocumentOf(end.output, *end.exit);
    if (document) {
        document->erase("bridge_library");
        plate.result.exitCode = end.exit->code;
        if (const auto error = document->find("error");
            error != document->end() && error->is_string())
            plate.result.error = error->get<std::string>();
        plate.result.json = std::move(*document);
    } else {
        plate.result = Died(plate.serial, end, reset);
    }
    plate.durationMs = end.took.count();
    plate.result.json["duration_ms"] = plate.durationMs;
    plate.outcome = OutcomeOf(plate.result.exitCode, ReasonOf(plate.result));
    return plate;
}

PlateJobsPool::PlateJobsPool(const PlateJobsOptions& options, Finished finished)
    : options_(options), finished_(std::move(finished)) {
    // Each run of the child may take its whole --timeout, and a moment more to close its plate.
    if (options.timeoutSeconds > 0)
        allowed_ =
            std::chrono::seconds(options.timeoutSeconds) * (1 + options.retries) + options.grace;
}

PlateJobsPool::~PlateJobsPool() = default;

void PlateJobsPool::Report(size_t index, const std::string& serial, const ChildEnd& childEnd,
                           std::chrono::system_clock::time_point started) {
    PlateResult plate = ChildResult(serial, childEnd, options_.reset);
    plate.started = started;
    plate.ended = std::chrono::system_clock::now();
    finished_(index, std::move(plate));
}

void PlateJobsPool::Start(size_t index, const std::string& plateSerial) {
    Job job;
    job.index = index;
    job.serial = plateSerial;
    job.start = std::chrono::steady_clock::now();
    job.started = std::chrono::system_clock::now();
    ChildProgramOptions child;
    child.arguments = options_.arguments(plateSerial);
    child.collectErrors = true;
    child.endingsHeld = true;
    ChildEnd failed;
    job.child = ChildProgram::Start(options_.program, child, failed.failure);
    if (!job.child) {
        Report(index, plateSerial, failed, job.started);
        return;
    }
    if (allowed_.count() > 0)
        job.deadline = job.start + allowed_;
    if (options_.started)
        options_.started(index, job.child->Id());
    running_.push_back(std::move(job));
}

void PlateJobsPool::PassOn(ChildEnding ending) {
    passedOn_ = true;
    const SteadyTime by = std::chrono::steady_clock::now() + options_.grace;
    for (Job& job : running_) {
        job.child->Signal(ending);
        job.deadline = job.deadline ? std::min(*job.deadline, by) : by;
    }
}

bool PlateJobsPool::Reap() {
    // Those that ended are taken out first: `finished` may start others.
    std::vector<Job> ended;
    for (auto job = running_.begin(); job != running_.end();) {
        if (job->child->Poll()) {
            ended.push_back(std::move(*job));
            job = running_.erase(job);
            continue;
        }
        if (job->deadline && std::chrono::steady_clock::now() > *job->deadline) {
            // Hung: its own deadline did not end it, or it did not take the ending.
            job->child->Kill();
            job->timedOut = !passedOn_;
            job->deadline.reset();
        }
        ++job;
    }
    for (Job& job : ended) {
        ChildEnd childEnd;
        childEnd.output = job.child->Output();
        childEnd.errors = job.child->Errors();
        childEnd.exit = job.child->Exit();
        childEnd.timedOut = job.timedOut;
        childEnd.took = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - job.start);
        job.child.reset();
        Report(job.index, job.serial, childEnd, job.started);
    }
    return !ended.empty();
}

bool PlateJobsPool::WaitForOne(std::chrono::steady_clock::time_point until) {
    for (;;) {
        if (Reap())
            return true;
        const auto now = std::chrono::steady_clock::now();
        if (running_.empty() || now >= until)
            return false;
        std::this_thread::sleep_for(
            std::min<std::chrono::steady_clock::duration>(kPollStep, until - now));
    }
}

PlateJobsEnd RunPlateJobs(const std::vector<std::string>& plateSerials,
                          const PlateJobsOptions& options,
                          const std::function<void(size_t index, PlateResult plate)>& finished) {
    PlateJobsEnd end;
    PlateJobsPool pool(options, finished);
    const size_t jobs = std::max<size_t>(options.jobs, 1);
    const auto halted = [&] { return options.halted && options.halted(); };
    while ((!end.ended && !halted() && end.started < plateSerials.size()) || pool.Running() > 0) {
        // The parent's ending, once, to every child at work, which then has the grace to end.
        if (!end.ended && options.ending != nullptr && options.ending->load()) {
            end.ended = true;
            pool.PassOn(ChildEndingFor(options.endingExitCode ? options.endingExitCode()
                                                              : exit_code::kInterrupted));
        }
        // Children for the next plates of the list, as many as may run.
        while (!end.ended && pool.Running() < jobs && end.started < plateSerials.size() &&
               !halted()) {
            const size_t index = end.started++;
            pool.Start(index, plateSerials[index]);
        }
        pool.WaitForOne(std::chrono::steady_clock::now() + PlateJobsPool::kPollStep);
    }
    return end;
}

void InListOrder::operator()(size_t index, PlateResult plate) {
    waiting_.emplace(index, std::move(plate));
    for (auto first = waiting_.begin(); first != waiting_.end() && first->first == due_;
         first = waiting_.begin()) {
        PlateResult due = std::move(first->second);
        waiting_.erase(first);
        next_(due_++, std::move(due));
    }
}

} // namespace reflash::cli
