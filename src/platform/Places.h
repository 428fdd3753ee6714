#pragma once
#include <filesystem>
#include <optional>

namespace reflash {

// The folders the programs keep their files in when not beside themselves: the user's own and
// the machine's. One implementation file per system (platform/linux/Places.cpp,
// platform/win32/Places.cpp); this header includes no system header.
//
// Linux follows the XDG base directories: a variable that is not an absolute path is ignored,
// as if unset, and the default under $HOME is taken. Windows reads the known folders' variables
// wide, so that a user name outside the code page stays whole. None when the variables the
// place rests on are not set.

// The user's data (the service record): $XDG_DATA_HOME/reflash, ~/.local/share/reflash;
// %LOCALAPPDATA%\Reflash.
std::optional<std::filesystem::path> UserDataFolder();
// The user's settings: $XDG_CONFIG_HOME/reflash, ~/.config/reflash; %LOCALAPPDATA%\Reflash.
std::optional<std::filesystem::path> UserConfigFolder();
// The user's state (the log): $XDG_STATE_HOME/reflash, ~/.local/state/reflash;
// %LOCALAPPDATA%\Reflash.
std::optional<std::filesystem::path> UserStateFolder();
// The settings an administrator gives every user of the machine: /etc/reflash;
// %ProgramData%\Reflash.
std::optional<std::filesystem::path> MachineConfigFolder();

// Whether this user may make files in `folder` (empty: the current folder), asked of the system
// rather than guessed from mode bits. Linux: faccessat(W_OK | X_OK, AT_EACCESS), which weighs
// ACLs and a read-only mount too. Windows: a probe file made there and deleted on close, since
// the folder's ACL alone does not tell (a read-only volume or share, controlled folder access).
bool MayCreateFilesIn(const std::filesystem::path& folder);

// What start-up asks about places, as one port, so that a test can give other answers. The
// system's answers are the functions above (SystemPlaces()).
class Places {
public:
    virtual ~Places() = default;
    virtual bool MayCreateFilesIn(const std::filesystem::path& folder) const = 0;
    virtual std::optional<std::filesystem::path> MachineConfigFolder() const = 0;
    virtual std::optional<std::filesystem::path> UserConfigFolder() const = 0;
    virtual std::optional<std::filesystem::path> UserStateFolder() const = 0;
};

const Places& SystemPlaces();

} // namespace reflash
