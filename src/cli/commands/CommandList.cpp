// The program's commands: a new command is a file of its own in this folder and a line here.
#include "cli/CommandLine.h"

namespace reflash::cli {

std::unique_ptr<Command> MakeResetCommand();
std::unique_ptr<Command> MakeListCommand();
std::unique_ptr<Command> MakeReadCommand();
std::unique_ptr<Command> MakeStationCommand();
std::unique_ptr<Command> MakeHistoryCommand();
std::unique_ptr<Command> MakeReportCommand();
std::unique_ptr<Command> MakeRecordCommand();

std::vector<std::unique_ptr<Command>> MakeCommands() {
    std::vector<std::unique_ptr<Command>> commands;
    commands.push_back(MakeResetCommand());
    commands.push_back(MakeListCommand());
    commands.push_back(MakeReadCommand());
    commands.push_back(MakeStationCommand());
    commands.push_back(MakeHistoryCommand());
    commands.push_back(MakeReportCommand());
    commands.push_back(MakeRecordCommand());
    return commands;
}

} // namespace reflash::cli
