// The interface of the left pane's sources (local folder, SFTP server, SMB share). The pane knows
// none of them by type; it reads these properties, listens to the signals and calls the commands,
// always on the GUI thread. A command never blocks: a networked source lists on a worker.
#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <optional>
#include <vector>

#include "app/leftpane/LeftDragItem.h"
#include "app/leftpane/LeftRow.h"

namespace tarnwick::app {

struct Crumb {
    QString name;  // shown
    QString id;    // what navigate(to) accepts
    bool operator==(const Crumb&) const = default;
};

class FileSource : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString displayName READ displayName CONSTANT)
    Q_PROPERTY(QString icon READ icon CONSTANT)
    Q_PROPERTY(std::vector<tarnwick::app::LeftRow> rows READ rows NOTIFY rowsChanged)
    Q_PROPERTY(std::optional<QString> sourceError READ sourceError NOTIFY sourceErrorChanged)
    Q_PROPERTY(bool isBusy READ isBusy NOTIFY isBusyChanged)
    // Read afresh after every listing: the free space of a folder changes with what was written.
    Q_PROPERTY(QString footerNote READ footerNote NOTIFY rowsChanged)
    Q_PROPERTY(std::vector<tarnwick::app::Crumb> crumbs READ crumbs NOTIFY locationChanged)
public:
    using QObject::QObject;
    ~FileSource() override = default;

    virtual QString displayName() const = 0;
    // A symbol name of the project's icon set.
    virtual QString icon() const = 0;
    // Folders first, then by lower-cased name.
    virtual std::vector<LeftRow> rows() const = 0;
    // The message of the last failed listing; none after a successful one.
    virtual std::optional<QString> sourceError() const = 0;
    virtual bool isBusy() const = 0;
    // Extra footer text after the item count; empty for none.
    virtual QString footerNote() const = 0;
    // From the source's top down to the folder shown.
    virtual std::vector<Crumb> crumbs() const = 0;

    virtual void open(const LeftRow& row) = 0;
    virtual void goUp() = 0;
    virtual void goHome() = 0;
    virtual void navigate(const QString& id) = 0;
    // None when the row cannot be dragged.
    virtual std::optional<LeftDragItem> dragItem(const LeftRow& row) const = 0;

signals:
    void rowsChanged();
    void sourceErrorChanged();
    void isBusyChanged();
    // The folder shown changed, and with it what footerNote and crumbs derive from.
    void locationChanged();
};

// The pane's footer: the row count with " item" or " items", then " · " and the note when there
// is one.
QString footerText(std::size_t rowCount, const QString& note);

}  // namespace tarnwick::app
