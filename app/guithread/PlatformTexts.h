// The few user-visible texts that name the desktop they run on, kept together so that they are
// easy to find. Every other text of the application is used as it stands.
#pragma once

namespace tarnwick::app::platformText {

// The local source of the left pane.
inline constexpr const char* thisComputer = "This Computer";
// The sync job editor's local source.
inline constexpr const char* localSourceCaption =
    "Source on this computer \u00b7 read-only, never modified";
inline constexpr const char* addLocalSources = "Add folder or files on this computer\u2026";
// The desktop's file manager, where a mounted device appears.
inline constexpr const char* fileManager = "Files";
inline constexpr const char* showInFileManager = "Show in Files";
// Appended to a failed mount or unmount.
inline constexpr const char* mountHint = "(Mounting needs FUSE: install fuse3.)";

}  // namespace tarnwick::app::platformText
