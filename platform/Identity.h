// The names the application goes by: its identifier and the names made from it (the shared data
// folder, the keyring services, the mount domain), spelled once so that every process agrees.
#pragma once

#include <string_view>

namespace tarnwick::platform::identity {

// The application's identifier: the log subsystem and the keyring schema.
inline constexpr char application[] = "com.korvel.Tarnwick";
// The folder under $XDG_DATA_HOME that the application and brastel share.
inline constexpr char appGroup[] = "group.com.korvel.Tarnwick";
// Kept with the saved-devices item; on this platform both processes run as one user, so it only
// names the group and does not gate access.
inline constexpr char keychainAccessGroup[] = "QM4KD7RX2W.com.korvel.Tarnwick";
// The keyring services of the saved devices, SFTP servers, SMB shares and notification settings.
inline constexpr char credentialsService[] = "com.korvel.Tarnwick.credentials";
inline constexpr char sftpService[] = "com.korvel.Tarnwick.sftp";
inline constexpr char smbService[] = "com.korvel.Tarnwick.smb";
inline constexpr char chimewireService[] = "com.korvel.Tarnwick.chimewire";
// The session bus name, object path and interface of brastel's file-provider service.
inline constexpr char fileProviderBusName[] = "com.korvel.Tarnwick.FileProvider";
inline constexpr char fileProviderObjectPath[] = "/com/korvel/Tarnwick/FileProvider";
// The domain of the mount's errors.
inline constexpr char mountDomain[] = "com.korvel.Tarnwick.fileprovider";

static_assert(std::string_view(appGroup).ends_with(application));
static_assert(std::string_view(keychainAccessGroup).ends_with(application));
static_assert(std::string_view(credentialsService).starts_with(application));
static_assert(std::string_view(sftpService).starts_with(application));
static_assert(std::string_view(smbService).starts_with(application));
static_assert(std::string_view(chimewireService).starts_with(application));
static_assert(std::string_view(mountDomain).starts_with(application));
static_assert(std::string_view(fileProviderBusName).starts_with(application));

}  // namespace tarnwick::platform::identity
