// Shows a file or folder selected in the desktop's file manager through its D-Bus interface
// (org.freedesktop.FileManager1.ShowItems), or opens the folder when no file manager answers.
#pragma once

#include <QString>
#include <filesystem>
#include <functional>

namespace tarnwick::app::window {

// How a reveal ended: the file manager showed the item, or the folder was opened instead, or
// neither happened.
enum class RevealOutcome { shown, folderOpened, failed };

struct RevealOptions {
    // The bus name of the file manager; tests put a stand-in of their own there.
    QString service = QStringLiteral("org.freedesktop.FileManager1");
    // Opens a folder when the file manager does not answer, true when it did; none: the
    // desktop's handler for folders.
    std::function<bool(const std::filesystem::path& folder)> openFolder;
    // Told how it went once the call has ended.
    std::function<void(RevealOutcome)> done;
};

// Asks on the session bus without waiting for the answer. An item that does not exist is not
// asked for: its folder is shown instead (a job's log before its first line).
void revealInFiles(const std::filesystem::path& item, RevealOptions options = {});

}  // namespace tarnwick::app::window
