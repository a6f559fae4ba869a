// The left pane's layout and actions. The menu's lists are read on a worker; their continuation
// runs only while the pane lives.
#include "app/window/main/LeftPane.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/guithread/PlatformTexts.h"
#include "app/guithread/Tasks.h"
#include "app/transfers/DriveStore.h"
#include "app/window/chrome/Palette.h"
#include "app/window/chrome/PaneChrome.h"
#include "app/window/chrome/Symbols.h"
#include "app/window/main/DropRules.h"
#include "app/window/main/FileListView.h"
#include "app/window/main/LeftSideModel.h"

namespace tarnwick::app::window {

// Leaves both stores null, which loadSourceLists() reads as the shared ones.
LeftPane::LeftPane(LeftSideModel& model, DriveStore& remote, QWidget* parent)
    : LeftPane(model, remote, Options{}, parent) {}

// The members are built in the order the header declares them, so menuButton_ exists before tag_
// takes it as its parent. remote_ is held through a QPointer and turns null when the store is
// destroyed, which is why each drag and drop callback tests it first.
LeftPane::LeftPane(LeftSideModel& model, DriveStore& remote, Options options, QWidget* parent)
    : QWidget(parent),
      model_(model),
      remote_(&remote),
      options_(options),
      bar_(new ActiveBar(this)),
      menuButton_(new QToolButton(this)),
      menu_(new QMenu(this)),
      tag_(new PaneTag(menuButton_)),
      up_(symbolButton(QStringLiteral("chevron.up"), {}, this)),
      home_(symbolButton(QStringLiteral("house"), {}, this)),
      crumbs_(new Crumbs(this)),
      busy_(busyIndicator(this)),
      switcher_(new ViewModeSwitcher(this)),
      header_(new ColumnHeader(this)),
      headerLine_(divider(Qt::Horizontal, this)),
      listing_(new FileListView(this)),
      footer_(new PaneFooter(this)) {
    fillAppBackground(*this);

    // The source menu's label: the source's tag and a small chevron.
    dressMenuButton(menuButton_, tag_, menu_);
    // The menu button takes no keyboard focus, so opening the source menu by mouse leaves the
    // listing's key handling where it was.
    menuButton_->setFocusPolicy(Qt::NoFocus);

    auto* top = new QWidget(this);
    fillPanelBackground(*top);
    top->setFixedHeight(34);
    auto* header = new QHBoxLayout(top);
    header->setContentsMargins(10, 0, 10, 0);
    header->setSpacing(6);
    header->addWidget(menuButton_);
    header->addWidget(up_);
    header->addWidget(home_);
    // Only the breadcrumbs stretch; the other widgets of the strip keep their own width.
    header->addWidget(crumbs_, 1);
    header->addWidget(busy_);
    header->addWidget(switcher_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(bar_);
    layout->addWidget(top);
    layout->addWidget(divider(Qt::Horizontal, this));
    layout->addWidget(header_);
    layout->addWidget(headerLine_);
    // The listing takes all height left over. showEditor() looks up its position here and puts the
    // editor in with the same stretch.
    layout->addWidget(listing_, 1);
    layout->addWidget(divider(Qt::Horizontal, this));
    layout->addWidget(footer_);

    onPressInside(this, [this] { emit activated(); });
    // source() is asked at each click, so up, home and the breadcrumbs follow a change of source
    // without being connected again.
    connect(up_, &QToolButton::clicked, this, [this] { source().goUp(); });
    connect(home_, &QToolButton::clicked, this, [this] { source().goHome(); });
    connect(crumbs_, &Crumbs::tapped, this, [this](const QString& id) { source().navigate(id); });
    connect(switcher_, &ViewModeSwitcher::modeChosen, this, &LeftPane::setViewMode);
    // A new sort order lists nothing again: refreshRows() takes the rows the source already holds
    // and sorts those.
    connect(header_, &ColumnHeader::sortChosen, this, [this](SortState sort) {
        sort_ = sort;
        header_->setSort(sort);
        refreshRows();
    });
    // The view's row is a position in order_, which in turn gives the index into rows_. With rows
    // b, a, c sorted by name, order_ is 1, 0, 2, so a click on row 0 selects rows_[1], which is a.
    // The id is kept rather than the row, so the selection follows its entry through a new sort or
    // listing.
    connect(listing_, &FileListView::rowClicked, this, [this](int row) {
        selection_ = (*rows_)[(*order_)[row]].id;
        listing_->items().setSelectedKey(selection_);
    });
    connect(listing_, &FileListView::rowDoubleClicked, this, [this](int row) {
        // A copy, because opening a folder can bring new rows and make refreshRows() replace rows_
        // while the source still works with the row it was given.
        const LeftRow chosen = (*rows_)[(*order_)[row]];
        source().open(chosen);
    });
    // Null, meaning no drag, when the source offers no item for the row or the store is gone.
    listing_->dragData = [this](int row) -> QMimeData* {
        const auto item = source().dragItem((*rows_)[(*order_)[row]]);
        return item && remote_ ? dragData(*item, remote_->transferQueue()) : nullptr;
    };
    // Worked out anew on each call, so a drag is judged by the source and the client present while
    // it hovers, not by those at construction.
    const auto context = [this] {
        return DownloadDropContext{
            .showsLocalFolder = model_.kind() == LeftSideModel::SourceKind::local,
            .hasClient = remote_ && remote_->client() != nullptr};
    };
    listing_->canDrop = [context](const QMimeData* data) {
        return mayDropOnLeftPane(*data, context());
    };
    listing_->drop = [this](const QMimeData* data) { return acceptRemoteDrop(*data); };
    connect(&model_, &LeftSideModel::currentSourceChanged, this, &LeftPane::bindSource);

    // The lists are still empty here, so the menu starts with This Computer and the two "Add"
    // entries. bindSource() then makes the first rows_ and order_, which the row callbacks above
    // dereference without a test.
    rebuildMenu();
    bindSource();
}

FileSource& LeftPane::source() const {
    return model_.currentSource();
}

void LeftPane::setActive(bool active) {
    bar_->setActive(active);
}

void LeftPane::setViewMode(FileViewMode mode) {
    viewMode_ = mode;
    switcher_->setMode(mode);
    listing_->setMode(mode);
    // Run again because the column header depends on the mode; an open editor keeps listing and
    // header hidden.
    showListing(!editor_);
}

// The column header and its line belong to list mode only, so they need both the listing shown and
// that mode.
void LeftPane::showListing(bool shown) {
    listing_->setVisible(shown);
    header_->setVisible(shown && viewMode_ == FileViewMode::list);
    headerLine_->setVisible(shown && viewMode_ == FileViewMode::list);
}

// Both targets are cleared even when no editor is open, so at most one of them is ever set once an
// edit method has stored its own.
void LeftPane::closeEditors() {
    editing_.reset();
    editingSFTP_.reset();
    if (!editor_) {
        return;
    }
    SourceEditor* old = editor_;
    // Cleared before anything else happens to the old editor, so its later signals no longer match
    // editor_ and cannot close a newer one.
    editor_ = nullptr;
    old->hide();
    layout()->removeWidget(old);
    // A save still running keeps its editor, hidden, until it has stored and reported.
    if (old->isWorking()) {
        connect(old, &SourceEditor::workEnded, old, &QObject::deleteLater);
    } else {
        // Deferred, since this can run inside the editor's own cancelled, saved or removed signal,
        // where deleting the sender at once would pull it from under the call.
        old->deleteLater();
    }
    showListing(true);
}

// After a save the lists are read again and a new source is shown at once; after a removal the
// source is forgotten (the pane goes back to This Computer when it was shown). A save that ends
// after its editor was closed still does both, but closes only its own editor.
void LeftPane::showEditor(SourceEditor* editor, std::function<void(const QString&)> forget) {
    editor_ = editor;
    auto* column = static_cast<QVBoxLayout*>(layout());
    // The editor takes the listing's index and pushes the hidden listing one down: with the
    // listing at 5, the editor gets 5 and the listing 6, until closeEditors() removes the editor
    // and the listing is back at 5.
    column->insertWidget(column->indexOf(listing_), editor, 1);
    showListing(false);
    editor->show();
    editor->setFocus();
    connect(editor, &SourceEditor::cancelled, this, [this, editor] {
        if (editor_ == editor) {
            closeEditors();
        }
    });
    connect(editor, &SourceEditor::removed, this, [this, editor, forget](const QString& id) {
        editorSaved(editor);
        forget(id);
    });
}

// The lists are read again even when the editor was closed before its save ended, as the stored
// data has changed either way.
void LeftPane::editorSaved(SourceEditor* editor) {
    if (editor_ == editor) {
        closeEditors();
    }
    loadSourceLists();
}

void LeftPane::editSMB(SMBEditTarget target) {
    // Must come before the target is stored, because closing also resets editing_.
    closeEditors();
    editing_ = target;
    // Null when a share is being added. The connection is copied into the editor and the saved
    // handler keeps only the flag made from it, so nothing uses this pointer after the method
    // returns.
    const auto* existing = target.editing();
    auto* editor =
        new SMBConnectionEditor(existing ? std::optional(*existing) : std::nullopt,
                                {.store = options_.shares, .client = options_.smbClient}, this);
    connect(editor, &SMBConnectionEditor::saved, this,
            [this, editor, adding = !existing](const SMBConnection& share) {
                editorSaved(editor);
                if (adding) {
                    model_.showSMB(share);
                }
            });
    showEditor(editor, [this](const QString& id) { model_.forgetSMB(id); });
}

// Works as editSMB() does, with the server store and session options; closing first also clears a
// share target left from an open share editor.
void LeftPane::editSFTP(SFTPEditTarget target) {
    closeEditors();
    editingSFTP_ = target;
    const auto* existing = target.editing();
    auto* editor = new SFTPConnectionEditor(
        existing ? std::optional(*existing) : std::nullopt,
        {.store = options_.servers, .session = options_.sftpSession}, this);
    connect(editor, &SFTPConnectionEditor::saved, this,
            [this, editor, adding = !existing](const SFTPConnection& server) {
                editorSaved(editor);
                if (adding) {
                    model_.showSFTP(server);
                }
            });
    showEditor(editor, [this](const QString& id) { model_.forgetSFTP(id); });
}

void LeftPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    if (!listsLoaded_) {
        // Set before the read starts, so hiding and showing the pane does not read the keyring
        // again. Later reads come from editorSaved() or a direct call.
        listsLoaded_ = true;
        loadSourceLists();
    }
}

void LeftPane::loadSourceLists() {
    // The stores are settled here and captured as plain pointers, so the worker touches no member
    // of the pane. Stores given in the options must outlive a running read.
    const SMBConnectionStore* shares =
        options_.shares != nullptr ? options_.shares : &SMBConnectionStore::shared();
    const SFTPConnectionStore* servers =
        options_.servers != nullptr ? options_.servers : &SFTPConnectionStore::shared();
    // The keyring answers over D-Bus; the pane waits for it off the GUI thread. Both loads
    // answer an empty list on any failure.
    runTask(
        this,
        [shares, servers](std::stop_token) { return std::pair(shares->load(), servers->load()); },
        [this](std::pair<std::vector<SMBConnection>, std::vector<SFTPConnection>> lists) {
            // Back on the GUI thread, both lists are replaced whole before the menu is built from
            // them.
            shares_ = std::move(lists.first);
            sftpServers_ = std::move(lists.second);
            rebuildMenu();
        },
        [](std::exception_ptr) {});
}

void LeftPane::showThisComputer() {
    closeEditors();
    model_.setKind(LeftSideModel::SourceKind::local);
    // Lists the folder again even when This Computer was already the source.
    model_.local().reload();
}

// The submenu counts as one action and its entries are not included: with nothing saved there are
// three actions, with one share five (This Computer, the share, two "Add" entries, "Edit
// Source…").
QList<QAction*> LeftPane::sourceActions() const {
    QList<QAction*> actions;
    for (QAction* action : menu_->actions()) {
        if (!action->isSeparator()) {
            actions.push_back(action);
        }
    }
    return actions;
}

void LeftPane::rebuildMenu() {
    // Deletes the actions the menu owns, and their connections with them, so no old handler stays
    // behind.
    menu_->clear();
    const auto add = [this](const QString& title, const QString& symbol, auto then) {
        QAction* action = menu_->addAction(symbols::icon(symbol, tone::primary()), title);
        // Keeps the symbol's name readable on the action, which its QIcon does not give back.
        action->setProperty("symbol", symbol);
        connect(action, &QAction::triggered, this, then);
    };
    add(QString::fromUtf8(platformText::thisComputer), QStringLiteral("laptopcomputer"),
        [this] { showThisComputer(); });
    if (!shares_.empty()) {
        menu_->addSeparator();
        for (const SMBConnection& share : shares_) {
            // The handler holds its own copy of the share: the next read replaces shares_, and a
            // reference into it would dangle.
            add(QString::fromStdString(share.name),
                QStringLiteral("externaldrive.connected.to.line.below"), [this, share] {
                    closeEditors();
                    model_.showSMB(share);
                });
        }
    }
    if (!sftpServers_.empty()) {
        menu_->addSeparator();
        for (const SFTPConnection& server : sftpServers_) {
            add(QString::fromStdString(server.name), QStringLiteral("terminal"), [this, server] {
                closeEditors();
                model_.showSFTP(server);
            });
        }
    }
    menu_->addSeparator();
    add(tr("Add SMB Share\u2026"), QStringLiteral("plus"),
        [this] { editSMB(SMBEditTarget::add()); });
    add(tr("Add SFTP Server\u2026"), QStringLiteral("plus"),
        [this] { editSFTP(SFTPEditTarget::add()); });
    // Without a saved source there is nothing to edit, so the submenu is left out.
    if (shares_.empty() && sftpServers_.empty()) {
        return;
    }
    QMenu* edits = menu_->addMenu(symbols::icon(QStringLiteral("pencil"), tone::primary()),
                                  tr("Edit Source\u2026"));
    edits->menuAction()->setProperty("symbol", QStringLiteral("pencil"));
    for (const SMBConnection& share : shares_) {
        connect(edits->addAction(tr("SMB: ") + QString::fromStdString(share.name)),
                &QAction::triggered, this, [this, share] { editSMB(SMBEditTarget::edit(share)); });
    }
    for (const SFTPConnection& server : sftpServers_) {
        connect(edits->addAction(tr("SFTP: ") + QString::fromStdString(server.name)),
                &QAction::triggered, this,
                [this, server] { editSFTP(SFTPEditTarget::edit(server)); });
    }
}

// Drops the connections to the previous source before making new ones. Otherwise a source left
// behind would still refresh the pane, and going from local to a share and back would run
// refreshRows() twice for each change of the local rows. Rows, error and busy state share one slot
// because the hint depends on all three. The two refreshes at the end show the new source without
// waiting for a signal.
void LeftPane::bindSource() {
    for (const auto& connection : sourceConnections_) {
        disconnect(connection);
    }
    sourceConnections_.clear();
    FileSource& current = source();
    sourceConnections_.push_back(
        connect(&current, &FileSource::rowsChanged, this, &LeftPane::refreshRows));
    sourceConnections_.push_back(
        connect(&current, &FileSource::sourceErrorChanged, this, &LeftPane::refreshRows));
    sourceConnections_.push_back(
        connect(&current, &FileSource::isBusyChanged, this, &LeftPane::refreshRows));
    sourceConnections_.push_back(
        connect(&current, &FileSource::locationChanged, this, &LeftPane::refreshChrome));
    refreshChrome();
    refreshRows();
}

void LeftPane::refreshChrome() {
    const FileSource& current = source();
    tag_->setContent(current.displayName(), current.icon());
    // Measured after the tag has its new content, as the width follows the source's name; a hint
    // of 120 by 18 gives a button of 124 by 26.
    menuButton_->setFixedSize(menuButton_->layout()->sizeHint() + QSize(4, 8));
    crumbs_->setItems(current.crumbs());
    footer_->setText(footerText(current.rows().size(), current.footerNote()));
}

// Takes a snapshot of the source's rows and sorts positions instead of the rows themselves. The
// model's provider shares ownership of both vectors, so a row drawn later still finds the rows its
// order was made for, even if the source has changed meanwhile.
void LeftPane::refreshRows() {
    const FileSource& current = source();
    auto rows = std::make_shared<const std::vector<LeftRow>>(current.rows());
    auto order = std::make_shared<const std::vector<std::uint32_t>>(sortedOrder(*rows, sort_));
    // Replaced together and before the model is reset, so a row number from the view always fits
    // the pair the click handlers read.
    rows_ = rows;
    order_ = order;
    // The selection is passed on even when no row has its id, so it shows again once that entry is
    // listed again.
    listing_->items().setSelectedKey(selection_);
    listing_->items().reset(static_cast<int>(rows->size()), [rows, order](int i) {
        const LeftRow& row = (*rows)[(*order)[i]];
        return FileItem{row.id,
                        fileIcon(row.ext, row.isDir),
                        row.name,
                        sizeText(row.size, row.isDir),
                        shortDateText(row.modified),
                        row.isDir};
    });
    const bool busy = current.isBusy();
    busy_->setVisible(busy);
    // No hint while the source is busy, so a folder still being read is not called empty. An error
    // with rows still present shows in the footer only.
    if (rows->empty() && !busy) {
        listing_->setEmptyHint(
            current.sourceError() ? std::pair(tr("Couldn't open"),
                                              QStringLiteral("externaldrive.badge.exclamationmark"))
                                  : std::pair(tr("Empty folder"), QStringLiteral("folder")));
    } else {
        listing_->setEmptyHint(std::nullopt);
    }
    footer_->setText(footerText(rows->size(), current.footerNote()));
    footer_->setError(current.sourceError());
}

bool LeftPane::acceptRemoteDrop(const QMimeData& data) {
    // The rules are checked again at the drop, since source or client may have changed after the
    // last hover.
    const DownloadDrop plan = planDownloadDrop(
        readDrop(data), {.showsLocalFolder = model_.kind() == LeftSideModel::SourceKind::local,
                         .hasClient = remote_ && remote_->client() != nullptr});
    if (!plan.accepted) {
        return false;
    }
    // Each finished or failed download lists the local folder again, while it still exists.
    QPointer<LocalStore> local = &model_.local();
    // The target folder is read now, at the drop, while the callback reloads whichever folder the
    // local store shows when a download ends. It captures the store and not the pane, so it does
    // not depend on the pane still being there.
    return remote_->dropRemoteFiles(plan.files, local->url(), [local] {
        if (local) {
            local->reload();
        }
    });
}

}  // namespace tarnwick::app::window
