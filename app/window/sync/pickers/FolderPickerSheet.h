// What the folder pickers (SFTP server, SMB share, device share) share: the 480 × 440 sheet with
// its header, crumb bar, folder list and footer, the navigation, and listings that carry a
// generation so that only the newest one shows, whatever order they finish in.
#pragma once

#include <QDialog>
#include <QString>
#include <cstdint>
#include <exception>
#include <functional>
#include <optional>
#include <stop_token>
#include <vector>

#include "app/leftpane/FileSource.h"

class QHBoxLayout;
class QLabel;
class QListWidget;
class QPushButton;
class QToolButton;

namespace tarnwick::app::window {

class ElidedLabel;

// Sorts folder names by the listing order (lower-cased, canonically normalised, by Unicode
// scalar); stable, so names that differ only in case keep the server's order.
void sortFolderNames(std::vector<QString>& names);

class FolderPickerSheet : public QDialog {
    Q_OBJECT
public:
    // Receives the chosen folder's path, before the sheet closes.
    using OnChoose = std::function<void(const QString& path)>;

    static constexpr int sheetWidth = 480;
    static constexpr int sheetHeight = 440;

    ~FolderPickerSheet() override;

    // The folder on show: the value "Choose This Folder" hands over.
    QString path() const { return path_; }
    const std::vector<QString>& folders() const { return folders_; }
    bool isLoading() const { return loading_; }
    std::optional<QString> loadError() const { return loadError_; }
    // The crumbs of the folder on show, below the root (which the home button stands for).
    virtual std::vector<Crumb> crumbs() const = 0;

    // What the buttons and rows do.
    void goHome();
    void openCrumb(const QString& path);
    void enterFolder(const QString& name);
    // Hands path() to the presenter and closes the sheet (only while choosing is allowed).
    void choose();

    QLabel* titleLabel() const { return title_; }
    QWidget* spinner() const { return spinner_; }
    QToolButton* homeButton() const { return home_; }
    QList<QToolButton*> crumbButtons() const { return crumbButtons_; }
    QListWidget* folderList() const { return list_; }
    // The text over the list while it is empty and nothing is loading.
    QLabel* emptyText() const { return empty_; }
    ElidedLabel* footerLabel() const { return footer_; }
    QPushButton* cancelButton() const { return cancel_; }
    QPushButton* chooseButton() const { return choose_; }

signals:
    // Any of path, folders, loading or loadError changed.
    void stateChanged();

protected:
    struct Look {
        QString symbol;      // before the title
        QString title;       // the header's text
        QString homeSymbol;  // the crumb bar's first button
    };
    // One listing of a folder on a worker: the names of the subfolders to show, in the server's
    // order (the sheet sorts them).
    using ListJob = std::function<std::vector<QString>(std::stop_token)>;

    FolderPickerSheet(const Look& look, OnChoose onChoose, QWidget* parent);

    // Runs once, when the sheet first comes on screen: connects, then lists.
    virtual void loadFolders() = 0;
    // Where the home button goes.
    virtual QString homePath() const = 0;
    virtual QString childPath(const QString& name) const = 0;
    virtual QString footerText() const = 0;
    virtual bool canChoose() const = 0;
    // The listing of `folder`, or none while there is nothing to list it with.
    virtual std::optional<ListJob> listingJob(const QString& folder) = 0;
    // What a listing that cannot run does (none: nothing).
    virtual void listingUnavailable() {}
    // The list area's text for a failed listing; none shows the empty-folder text.
    virtual std::optional<QString> failureText(std::exception_ptr error) const;
    // The sheet is gone from the screen (chosen, cancelled or closed): let go of the connection.
    virtual void letGo() = 0;

    // Lists path() under a new generation; the rows shown stay until the newest listing ends.
    void listFolders();
    void setPath(const QString& path);
    void setFolders(std::vector<QString> folders);
    void setLoadError(std::optional<QString> error);
    // Whether the sheet has been dismissed: a connection that arrives later is not kept.
    bool isDismissed() const { return dismissed_; }
    // Adds a control at the header's end, after the spinner.
    void addHeaderControl(QWidget* control);

    void showEvent(QShowEvent* event) override;

    // Redraws what derives from the state (crumbs, footer, empty text, spinner, Choose).
    void refresh();

private:
    void rebuildCrumbs();

    OnChoose onChoose_;
    QString path_;
    std::vector<QString> folders_;
    bool loading_ = false;
    std::optional<QString> loadError_;
    std::uint64_t generation_ = 0;
    bool started_ = false;
    bool dismissed_ = false;

    QLabel* title_;
    QWidget* spinner_;
    QHBoxLayout* header_;
    QToolButton* home_;
    QHBoxLayout* crumbRow_;
    QList<QWidget*> crumbWidgets_;
    QList<QToolButton*> crumbButtons_;
    QListWidget* list_;
    QLabel* empty_;
    ElidedLabel* footer_;
    QPushButton* cancel_;
    QPushButton* choose_;
};

}  // namespace tarnwick::app::window
