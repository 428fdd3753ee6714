#include "cli/Outcomes.h"

#include "cli/ExitCodes.h"

namespace reflash::cli {

const char* OutcomeWord(Outcome outcome) {
    switch (outcome) {
    case Outcome::Ok: return "ok";
    case Outcome::Skipped: return "skipped";
    case Outcome::Interrupted: return "interrupted";
    case Outcome::Failed:
    default: return "failed";
    }
}

std::string DefaultReason(int exitCode) {
    switch (exitCode) {
    case exit_code::kDone: return {};
    case exit_code::kUsage: return "usage";
    case exit_code::kNoPlate: return "not_found";
    case exit_code::kNotIdentified: return "not_identified";
    case exit_code::kIdentityUnreadable: return "identity_unreadable";
    case exit_code::kWriteRefused: return "write_refused";
    case exit_code::kVerifyFailed: return "read_back_differs";
    case exit_code::kNoBridgeLibrary: return "no_bridge_library";
    case exit_code::kTimedOut: return "timeout";
    case exit_code::kRecordFailed: return "record_failed";
    default: return exitCode >= 128 ? "interrupted" : "unexpected";
    }
}

Outcome OutcomeOf(int exitCode, std::string_view reason) {
    if (exitCode == exit_code::kDone)
        return Outcome::Ok;
    if (exitCode >= 128)
        return Outcome::Interrupted;
    return reason == "other_card_type" ? Outcome::Skipped : Outcome::Failed;
}

} // namespace reflash::cli
