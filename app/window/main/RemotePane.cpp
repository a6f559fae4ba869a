// The device pane's layout and actions. Work that needs the device is the model's: the pane calls
// it and returns; the only continuation it gives the model (after a folder is made) holds a
// QPointer to the pane.
#include "app/window/main/RemotePane.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>
#include <numeric>

#include "app/guithread/PlatformTexts.h"
#include "app/guithread/QtText.h"
#include "app/leftpane/LocalStore.h"
#include "app/sftp/engine/SFTPDragExport.h"
#include "app/smb/engine/SMBDragExport.h"
#include "app/transfers/DriveStore.h"
#include "app/window/chrome/NamePrompt.h"
#include "app/window/chrome/Palette.h"
#include "app/window/chrome/PaneChrome.h"
#include "app/window/chrome/Symbols.h"
#include "app/window/main/DropRules.h"
#include "app/window/main/FileListView.h"
#include "platform/InternetDate.h"

namespace tarnwick::app::window {
namespace {

// The date column of a node: its modification time when it reads as an internet date-time.
std::optional<QDateTime> nodeDate(const kit::DriveNode& node) {
    // A missing, empty or unreadable time gives no date at all, so that the column does not show
    // an invented one.
    if (!node.modifyTime || node.modifyTime->empty()) {
        return std::nullopt;
    }
    const auto millis = platform::parseInternetDateTime(*node.modifyTime);
    if (!millis) {
        return std::nullopt;
    }
    // The milliseconds count from the epoch in UTC, so no local offset enters here: 0 is midnight
    // on 1 January 1970, UTC.
    return QDateTime::fromMSecsSinceEpoch(*millis, Qt::UTC);
}

// Sets both text roles, because labels draw with WindowText and buttons with ButtonText. Starting
// from the widget's own palette keeps its other colours.
void setTextColour(QWidget& widget, const QColor& colour) {
    QPalette palette = widget.palette();
    palette.setColor(QPalette::WindowText, colour);
    palette.setColor(QPalette::ButtonText, colour);
    widget.setPalette(palette);
}

QPushButton* textButton(const QString& title, QWidget* parent) {
    auto* button = new QPushButton(title, parent);
    button->setFlat(true);
    // A click leaves the keyboard focus where it was, for example in the listing.
    button->setFocusPolicy(Qt::NoFocus);
    return button;
}

}  // namespace

// C++ runs these initialisers in the order the members are declared, not in the order written
// here. Several use earlier ones as parent, so connected_, listingPage_, menuButton_ and footer_
// must be declared before the widgets built on them.
RemotePane::RemotePane(DriveStore& remote, LocalStore& local, QWidget* parent)
    : QWidget(parent),
      remote_(&remote),
      local_(&local),
      bar_(new ActiveBar(this)),
      pages_(new QStackedWidget(this)),
      connected_(new QWidget(this)),
      content_(new QStackedWidget(connected_)),
      listingPage_(new QWidget(connected_)),
      menuButton_(new QToolButton(connected_)),
      deviceMenu_(new QMenu(this)),
      tag_(new PaneTag(menuButton_)),
      eject_(symbolButton(QStringLiteral("eject.circle"), tr("Disconnect"), connected_)),
      up_(symbolButton(QStringLiteral("chevron.up"), {}, connected_)),
      sharesButton_(textButton(tr("Shares"), connected_)),
      crumbs_(new Crumbs(connected_)),
      sharesLabel_(new QLabel(tr("Shares"), connected_)),
      busy_(busyIndicator(connected_)),
      switcher_(new ViewModeSwitcher(connected_)),
      actionsDivider_(divider(Qt::Vertical, connected_)),
      newFolder_(symbolButton(QStringLiteral("folder.badge.plus"), tr("New Folder"), connected_)),
      rename_(symbolButton(QStringLiteral("pencil"), tr("Rename"), connected_)),
      trash_(symbolButton(QStringLiteral("trash"), tr("Move to Recycle Bin"), connected_)),
      download_(symbolButton(QStringLiteral("arrow.down.circle"), {}, connected_)),
      refresh_(symbolButton(QStringLiteral("arrow.clockwise"), tr("Refresh"), connected_)),
      header_(new ColumnHeader(listingPage_)),
      headerLine_(divider(Qt::Horizontal, listingPage_)),
      listing_(new FileListView(listingPage_)),
      footer_(new PaneFooter(connected_)),
      mount_(new Switch(tr("Mount in %1").arg(q(platformText::fileManager)), footer_)),
      disconnect_(textButton(tr("Disconnect"), footer_)) {
    fillAppBackground(*this);

    // Header: the device menu's label is the device's tag and a small chevron.
    dressMenuButton(menuButton_, tag_, deviceMenu_);
    menuButton_->setFocusPolicy(Qt::NoFocus);
    setTextColour(*sharesLabel_, tone::secondary());
    // "Shares" stands before the share's crumbs: a chevron between them.
    crumbs_->setLeadingChevron(true);

    auto* top = new QWidget(connected_);
    fillPanelBackground(*top);
    top->setFixedHeight(34);
    auto* header = new QHBoxLayout(top);
    header->setContentsMargins(10, 0, 10, 0);
    header->setSpacing(6);
    for (QWidget* w : std::initializer_list<QWidget*>{menuButton_, eject_, up_, sharesButton_}) {
        header->addWidget(w);
    }
    header->addWidget(crumbs_, 1);
    header->addWidget(sharesLabel_);
    // On the share list the crumbs are hidden and take no room, so this stretch keeps the
    // remaining controls at the right edge.
    header->addStretch(0);
    for (QWidget* w : std::initializer_list<QWidget*>{busy_, switcher_, actionsDivider_, newFolder_,
                                                      rename_, trash_, download_, refresh_}) {
        header->addWidget(w);
    }

    auto* listingLayout = new QVBoxLayout(listingPage_);
    listingLayout->setContentsMargins(0, 0, 0, 0);
    listingLayout->setSpacing(0);
    listingLayout->addWidget(header_);
    listingLayout->addWidget(headerLine_);
    listingLayout->addWidget(listing_, 1);
    content_->addWidget(listingPage_);

    mount_->setToolTip(
        tr("Show this NAS in %1's sidebar. Off by default.").arg(q(platformText::fileManager)));
    mount_->setFont(type::caption(font()));
    disconnect_->setFont(type::caption(font()));
    disconnect_->setToolTip(
        tr("Return to the server list (does not unmount %1)").arg(q(platformText::fileManager)));
    footer_->addTrailing(mount_);
    footer_->addTrailing(disconnect_);

    auto* connectedLayout = new QVBoxLayout(connected_);
    connectedLayout->setContentsMargins(0, 0, 0, 0);
    connectedLayout->setSpacing(0);
    connectedLayout->addWidget(top);
    connectedLayout->addWidget(divider(Qt::Horizontal, connected_));
    connectedLayout->addWidget(content_, 1);
    connectedLayout->addWidget(divider(Qt::Horizontal, connected_));
    connectedLayout->addWidget(footer_);

    // Until the window gives its device list, an empty page stands in.
    deviceList_ = new QWidget(pages_);
    // The order of the two pages matters: refreshConnection() and showsDeviceList() take index 0
    // for the device list and index 1 for the connected view, and setDeviceList() puts its widget
    // back at 0.
    pages_->addWidget(deviceList_);
    pages_->addWidget(connected_);

    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);
    layout->addWidget(bar_);
    layout->addWidget(pages_, 1);

    onPressInside(this, [this] { emit activated(); });

    // Header actions.
    connect(eject_, &QToolButton::clicked, this, [this] { remote_->disconnect(); });
    connect(up_, &QToolButton::clicked, this, [this] { remote_->goUp(); });
    connect(sharesButton_, &QPushButton::clicked, this, [this] { remote_->showShares(); });
    connect(crumbs_, &Crumbs::tapped, this, [this](const QString& path) {
        // reload() takes no folder of its own, so the path has to be set before it.
        remote_->setPath(path);
        remote_->reload();
    });
    connect(switcher_, &ViewModeSwitcher::modeChosen, this, &RemotePane::setViewMode);
    connect(newFolder_, &QToolButton::clicked, this, &RemotePane::beginNewFolder);
    connect(rename_, &QToolButton::clicked, this, [this] {
        // The node is looked up at the click, not when the button was enabled, so a node that has
        // since left the listing is not acted on.
        if (const auto node = selectedNode()) {
            beginRename(*node);
        }
    });
    connect(trash_, &QToolButton::clicked, this, [this] {
        if (const auto node = selectedNode()) {
            remote_->remove(*node);
        }
    });
    connect(download_, &QToolButton::clicked, this, [this] {
        // Both conditions are checked again at the click, and download() itself passes over
        // folders.
        if (const auto node = selectedNode(); node && canDownloadToLocal_) {
            download(*node);
        }
    });
    connect(refresh_, &QToolButton::clicked, this, [this] { remote_->reload(); });
    // The menu is filled each time it is about to open, so it needs no signal to follow changes in
    // the list of devices.
    connect(deviceMenu_, &QMenu::aboutToShow, this, &RemotePane::rebuildDeviceMenu);

    // Footer actions: the switch shows what the model read back after each attempt.
    connect(mount_, &Switch::clicked, this, [this](bool on) { remote_->setMount(on); });
    connect(disconnect_, &QPushButton::clicked, this, [this] { remote_->disconnect(); });

    // The listing.
    connect(header_, &ColumnHeader::sortChosen, this, [this](SortState sort) {
        // refreshListing() reads sort_ to build the row order, so it is set first. The selection
        // is kept by key, not by row, and therefore stays with its item when the rows move.
        sort_ = sort;
        header_->setSort(sort);
        refreshListing();
    });
    connect(listing_, &FileListView::rowClicked, this, [this](int row) {
        // The key is a share's id on the share list and a node's name inside a folder. Choosing a
        // row changes which header buttons apply but not the rows, so the header alone is
        // refreshed.
        selection_ = listing_->items().item(row).key;
        listing_->items().setSelectedKey(selection_);
        refreshHeader();
    });
    connect(listing_, &FileListView::rowDoubleClicked, this, [this](int row) {
        if (!isFolderOpen()) {
            // A copy, because opening the share can bring on a refreshListing(), which lets go of
            // the list behind drives_ while the call is still using the share.
            const kit::Drive drive = (*drives_)[row];
            remote_->openDrive(drive);
        } else {
            // Copied for the same reason: open() can replace the model's nodes, and shownNode()
            // returns a reference into them.
            const kit::DriveNode node = shownNode(row);
            remote_->open(node);
        }
    });
    connect(listing_, &FileListView::rowMenuRequested, this, [this](int row, const QPoint& where) {
        if (!isFolderOpen()) {
            return;
        }
        const kit::DriveNode node = shownNode(row);
        // exec() runs its own event loop, during which the folder may be listed again, hence the
        // copied node. The temporary pointer keeps the menu alive until the end of the statement.
        nodeMenu(node)->exec(where);
    });
    listing_->dragData = [this](int row) -> QMimeData* {
        // Shares cannot be dragged, so the answer is null there, as it is for a node the model
        // gives no drag item for.
        if (!isFolderOpen()) {
            return nullptr;
        }
        const auto file = remote_->dragItem(shownNode(row));
        return file ? dragData(*file) : nullptr;
    };
    // Judges by the same two facts that acceptDrop() passes to its plan. That method reads them
    // afresh, since the connection or the share can change between hovering and dropping.
    listing_->canDrop = [this](const QMimeData* data) {
        return mayDropOnDevicePane(
            *data, {.hasClient = remote_->client() != nullptr, .hasSelectedDrive = isFolderOpen()});
    };
    listing_->drop = [this](const QMimeData* data) { return acceptDrop(*data); };

    // The model.
    DriveStore* model = remote_;
    // Opening or leaving a share changes the header, the rows and the footer together, so
    // selectedDriveChanged gets the full refresh, like a change of device.
    for (auto signal : {&DriveStore::currentServerIDChanged, &DriveStore::serverChanged,
                        &DriveStore::selectedDriveChanged}) {
        connect(model, signal, this, &RemotePane::refreshConnection);
    }
    for (auto signal : {&DriveStore::drivesChanged, &DriveStore::nodesChanged}) {
        connect(model, signal, this, &RemotePane::refreshListing);
    }
    // An error touches two places, the hint over an empty share list and the footer, so
    // errorMessageChanged is connected here and again below.
    for (auto signal : {&DriveStore::isLoadingChanged, &DriveStore::errorMessageChanged}) {
        connect(model, signal, this, &RemotePane::refreshHint);
    }
    connect(model, &DriveStore::pathChanged, this, &RemotePane::refreshHeader);
    for (auto signal : {&DriveStore::statusChanged, &DriveStore::errorMessageChanged,
                        &DriveStore::isMountedChanged, &DriveStore::isMountBusyChanged}) {
        connect(model, signal, this, &RemotePane::refreshFooter);
    }
    // The download button's tooltip names the local folder, so a move in the left pane changes
    // this header too.
    connect(&local, &LocalStore::locationChanged, this, &RemotePane::refreshHeader);

    setViewMode(FileViewMode::list);
    // The connections above bring later changes only; this draws the pane once from the state the
    // model already has. It needs the pages, header and listing to be in place.
    refreshConnection();
}

void RemotePane::setActive(bool active) {
    bar_->setActive(active);
}

void RemotePane::setCanDownloadToLocal(bool can) {
    // The flag decides three things: whether the download button is enabled, what its tooltip says
    // and whether a file's menu offers the download.
    canDownloadToLocal_ = can;
    refreshHeader();
}

void RemotePane::setDeviceList(QWidget* list) {
    // Taking a page out of the stack does not delete it, so the old list is released separately.
    // The new list must therefore not be the widget already set.
    pages_->removeWidget(deviceList_);
    deviceList_->deleteLater();
    deviceList_ = list;
    pages_->insertWidget(0, list);
    // Removing a page can make the stack switch to another one, so the page is chosen again from
    // the connection state.
    refreshConnection();
}

void RemotePane::showEditor(QWidget* editor) {
    // An earlier editor is released first, so at most one exists. The argument has to be a new
    // widget, because passing the one already shown would have it deleted here.
    closeEditor();
    editor_ = editor;
    content_->addWidget(editor);
    content_->setCurrentWidget(editor);
}

void RemotePane::closeEditor() {
    if (editor_ != nullptr) {
        content_->removeWidget(editor_);
        // Deletion waits for the event loop, so an editor whose own signal led here can finish its
        // handler.
        editor_->deleteLater();
        editor_ = nullptr;
    }
    // Runs even when no editor was open, so the listing is in front after each call.
    content_->setCurrentWidget(listingPage_);
}

bool RemotePane::showsDeviceList() const {
    return pages_->currentIndex() == 0;
}

bool RemotePane::isFolderOpen() const {
    return remote_->selectedDrive().has_value();
}

// Searches the model's current nodes for the selected name. A node that was renamed, removed or
// left behind in another folder is no longer found, which turns the buttons that need one off. The
// result is a copy and outlasts the next listing.
std::optional<kit::DriveNode> RemotePane::selectedNode() const {
    if (!selection_) {
        return std::nullopt;
    }
    for (const kit::DriveNode& node : remote_->nodes()) {
        if (q(node.name) == *selection_) {
            return node;
        }
    }
    return std::nullopt;
}

void RemotePane::setViewMode(FileViewMode mode) {
    viewMode_ = mode;
    switcher_->setMode(mode);
    refreshListing();
}

QToolButton* RemotePane::button(const QString& symbol) const {
    // Searches the symbol buttons of the header only; the device menu and the Shares button are
    // not among them, and an unknown symbol gives null.
    for (QToolButton* b : {eject_, up_, newFolder_, rename_, trash_, download_, refresh_}) {
        if (b->property("symbol").toString() == symbol) {
            return b;
        }
    }
    return nullptr;
}

// ---- refreshing --------------------------------------------------------------------------------

void RemotePane::refreshConnection() {
    // Being connected goes by the device's id, not its record. While the id is set and the record
    // is absent, the connected page shows with an empty tag.
    const bool connected = remote_->currentServerID().has_value();
    pages_->setCurrentIndex(connected ? 1 : 0);
    const auto& server = remote_->server();
    tag_->setContent(server ? q(server->name) : QString(),
                     QStringLiteral("externaldrive.connected.to.line.below"));
    // The size is fixed, so it has to be set again whenever the tag's text changes. A layout hint
    // of 100 by 20 gives a button of 104 by 28.
    menuButton_->setFixedSize(menuButton_->layout()->sizeHint() + QSize(4, 8));
    refreshHeader();
    refreshListing();
    refreshFooter();
}

QString RemotePane::downloadHelp() const {
    if (!canDownloadToLocal_) {
        return tr("Switch the left pane to %1 to download")
            .arg(QString::fromUtf8(platformText::thisComputer));
    }
    const QString folder = local_ ? local_->url().toLocalFile() : QString();
    // Takes the part after the last slash: "/srv/music" gives "music". The root needs its own
    // case, since nothing follows its slash and the name would come out empty.
    const QString last = folder == QLatin1String("/") ? folder : folder.section('/', -1);
    return tr("Download to ") + last;
}

void RemotePane::refreshHeader() {
    const bool open = isFolderOpen();
    for (QWidget* w :
         std::initializer_list<QWidget*>{up_, sharesButton_, crumbs_, switcher_, actionsDivider_,
                                         newFolder_, rename_, trash_, download_}) {
        w->setVisible(open);
    }
    sharesLabel_->setVisible(!open);
    std::vector<Crumb> crumbs;
    if (open) {
        for (const Breadcrumb& crumb : remote_->breadcrumbs()) {
            crumbs.push_back({crumb.name, crumb.path});
        }
    }
    // On the share list the vector is still empty, which clears the crumbs of the share just left.
    crumbs_->setItems(crumbs);
    const auto node = selectedNode();
    rename_->setEnabled(node.has_value());
    trash_->setEnabled(node.has_value());
    // Renaming and removing work for any selected node, but a download needs a file as well as the
    // local folder in the left pane.
    download_->setEnabled(canDownloadToLocal_ && node && !node->isDir);
    download_->setToolTip(downloadHelp());
}

const kit::DriveNode& RemotePane::shownNode(int row) const {
    // order_ maps rows to positions in the model's list: with the order 2, 0, 1, row 0 shows node
    // 2. It is set only while a folder's listing is shown, so callers check isFolderOpen() first.
    // The reference ends with the model's next listing.
    return remote_->nodes()[(*order_)[row]];
}

void RemotePane::refreshListing() {
    const bool open = isFolderOpen();
    // The share list always uses list mode and has no column header; the chosen view mode is kept
    // and applies again once a share is open.
    listing_->setMode(open ? viewMode_ : FileViewMode::list);
    header_->setVisible(open && viewMode_ == FileViewMode::list);
    // isVisible() would be false while the whole page is hidden, for example behind an editor.
    // isVisibleTo() gives the header's own state, so the line follows it even then.
    headerLine_->setVisible(header_->isVisibleTo(listingPage_));
    listing_->items().setSelectedKey(selection_);
    if (!open) {
        // One copy of the shares serves both the row maker and the double-click handler, so a row
        // opens the share it was drawn from even if the model's list has changed since.
        auto drives = std::make_shared<const std::vector<kit::Drive>>(remote_->drives());
        drives_ = drives;
        // After each refresh just one of drives_ and order_ is set, depending on whether shares or
        // nodes are listed.
        order_.reset();
        listing_->items().reset(static_cast<int>(drives->size()), [drives](int i) {
            const kit::Drive& drive = (*drives)[i];
            return FileItem{q(drive.id),   QStringLiteral("externaldrive.fill"),
                            q(drive.name), driveUsageText(drive),
                            QString(),     true};
        });
    } else {
        // The model keeps its nodes in the default order (folders first, then by name), so only
        // another order is sorted here, anew for each listing and each change of order. The
        // rows' texts are made only for the rows drawn, from the model's own list.
        std::vector<std::uint32_t> shown;
        if (sort_ == SortState{}) {
            shown.resize(remote_->nodes().size());
            // The default order needs no sorting: row i shows node i, so three nodes give 0, 1, 2.
            std::iota(shown.begin(), shown.end(), std::uint32_t{0});
        } else {
            shown = sortedOrder(remote_->nodes(), sort_);
        }
        auto order = std::make_shared<const std::vector<std::uint32_t>>(std::move(shown));
        order_ = order;
        drives_.reset();
        // The row maker outlives this call. It therefore watches the model through a QPointer and
        // shares ownership of the order instead of referring to local variables.
        QPointer<DriveStore> remote = remote_;
        listing_->items().reset(static_cast<int>(order->size()), [remote, order](int i) {
            // Rows are made from the list as it is when they are asked for. If it has shrunk from
            // five nodes to three before the next refresh, index 4 gives an empty item instead of
            // a read past the end.
            if (!remote || (*order)[i] >= remote->nodes().size()) {
                return FileItem{};
            }
            const kit::DriveNode& node = remote->nodes()[(*order)[i]];
            return FileItem{q(node.name),
                            fileIcon(q(node.fileExtension.value_or("")), node.isDir),
                            q(node.name),
                            sizeText(node.size, node.isDir),
                            shortDateText(nodeDate(node)),
                            node.isDir};
        });
    }
    // refreshHint() ends by refreshing the header, so after a new listing the crumbs and buttons
    // match the nodes and the selection as well.
    refreshHint();
}

void RemotePane::refreshHint() {
    const bool loading = remote_->isLoading();
    busy_->setVisible(loading);
    std::optional<std::pair<QString, QString>> hint;
    if (!isFolderOpen()) {
        // While a listing is loading, an empty list proves nothing yet, so no hint is shown. An
        // error changes the hint only on the share list; inside a folder the footer alone reports
        // it.
        if (remote_->drives().empty() && !loading) {
            hint = remote_->errorMessage()
                       ? std::pair(tr("Couldn't connect"),
                                   QStringLiteral("externaldrive.badge.exclamationmark"))
                       : std::pair(tr("No shares"), QStringLiteral("externaldrive"));
        }
    } else if (remote_->nodes().empty() && !loading) {
        hint = std::pair(tr("Empty folder \u00B7 drag files here to upload"),
                         QStringLiteral("tray.and.arrow.down"));
    }
    listing_->setEmptyHint(hint);
    refreshHeader();
}

void RemotePane::refreshFooter() {
    footer_->setText(remote_->status());
    footer_->setError(remote_->errorMessage());
    // The switch is set from the model, not from the click, so after a failed attempt it goes back
    // to the real state. It cannot be clicked while the model is busy with the mount.
    mount_->setChecked(remote_->isMounted());
    mount_->setEnabled(!remote_->isMountBusy());
}

void RemotePane::rebuildDeviceMenu() {
    deviceMenu_->clear();
    const auto current = remote_->currentServerID();
    for (const kit::ServerConnection& server : remote_->servers()) {
        const QString id = q(server.id);
        // The current device carries a checkmark in place of the device icon. With no current
        // device the comparison is false for each entry, and none is marked.
        const QString symbol = current == id
                                   ? QStringLiteral("checkmark")
                                   : QStringLiteral("externaldrive.connected.to.line.below");
        QAction* action =
            deviceMenu_->addAction(symbols::icon(symbol, tone::primary()), q(server.name));
        action->setProperty("symbol", symbol);
        connect(action, &QAction::triggered, this, [this, id] {
            // Compared at the time of the click. Choosing the device already shown does nothing,
            // and in particular leaves an open editor alone.
            if (remote_->currentServerID() == id) {
                return;
            }
            // The editor covers the listing, so it is closed before the switch; otherwise the new
            // device's shares would stay hidden behind it.
            closeEditor();
            remote_->selectServer(id);
        });
    }
    deviceMenu_->addSeparator();
    QAction* add = deviceMenu_->addAction(symbols::icon(QStringLiteral("plus"), tone::primary()),
                                          tr("Add NAS\u2026"));
    // An empty value asks for an editor for a new device; the entries below pass the record to be
    // edited.
    connect(add, &QAction::triggered, this, [this] { emit editorRequested(std::nullopt); });
    if (!remote_->servers().empty()) {
        QMenu* edit = deviceMenu_->addMenu(symbols::icon(QStringLiteral("pencil"), tone::primary()),
                                           tr("Edit NAS\u2026"));
        for (const kit::ServerConnection& server : remote_->servers()) {
            // The lambda captures its own copy of the record, because the loop's reference points
            // into the model's list, which may change before the entry is chosen.
            connect(edit->addAction(q(server.name)), &QAction::triggered, this,
                    [this, server] { emit editorRequested(server); });
        }
    }
}

// ---- actions -----------------------------------------------------------------------------------

void RemotePane::download(const kit::DriveNode& node) {
    // Folders are passed over without a message. The target is the local folder at the time of
    // this call, so a later move in the left pane does not redirect the download.
    if (local_ && !node.isDir) {
        remote_->download(node, local_->url());
    }
}

std::unique_ptr<QMenu> RemotePane::nodeMenu(const kit::DriveNode& node) {
    // Each action holds the node by value, so it acts on the node that was clicked even if the
    // folder is listed again while the menu is open. A file gets no first entry while the left
    // pane shows another source.
    auto menu = std::make_unique<QMenu>(this);
    if (node.isDir) {
        connect(menu->addAction(tr("Open")), &QAction::triggered, this,
                [this, node] { remote_->open(node); });
    } else if (canDownloadToLocal_) {
        connect(menu->addAction(downloadHelp()), &QAction::triggered, this,
                [this, node] { download(node); });
    }
    connect(menu->addAction(tr("Rename\u2026")), &QAction::triggered, this,
            [this, node] { beginRename(node); });
    connect(menu->addAction(tr("Move to Recycle Bin")), &QAction::triggered, this,
            [this, node] { remote_->remove(node); });
    return menu;
}

NamePrompt* RemotePane::openPrompt() const {
    return prompt_.data();
}

void RemotePane::beginNewFolder() {
    // The prompt starts from the text last typed, so a name that was cancelled is offered again.
    // Confirming empties it.
    openPromptWith(tr("New Folder"), newFolderName_, tr("Create"), false);
}

void RemotePane::beginRename(const kit::DriveNode& node) {
    // The node is kept beside the edited text, because the rename needs the original node as well
    // as the new name, and the listing may change while the prompt is open.
    renameNode_ = node;
    renameText_ = q(node.name);
    openPromptWith(tr("Rename"), renameText_, tr("Rename"), true);
}

void RemotePane::openPromptWith(const QString& title, const QString& text, const QString& confirm,
                                bool rename) {
    // One prompt at a time, for new folders and renames alike; a second request is dropped.
    if (prompt_) {
        return;
    }
    auto* prompt = new NamePrompt({.title = title, .text = text, .confirm = confirm}, this);
    prompt->setAttribute(Qt::WA_DeleteOnClose);
    prompt_ = prompt;
    // Cleared as soon as the prompt finishes. Its deletion comes later, from the event loop, and
    // until then a leftover pointer would block the next prompt.
    connect(prompt, &QDialog::finished, this, [this] { prompt_.clear(); });
    // The flag is captured by value and picks the text that receives each edit. The confirm
    // handler reads that same member, so the two must agree.
    connect(prompt, &NamePrompt::textEdited, this, [this, rename](const QString& edited) {
        (rename ? renameText_ : newFolderName_) = edited;
    });
    connect(prompt, &NamePrompt::confirmed, this, [this, rename] {
        if (rename) {
            if (renameNode_) {
                remote_->rename(*renameNode_, renameText_);
            }
            return;
        }
        // The name is emptied once the model has tried it, whatever came of it.
        QPointer<RemotePane> self = this;
        remote_->createFolder(newFolderName_, [self] {
            if (self) {
                self->newFolderName_.clear();
            }
        });
    });
    // Returns at once; the handlers connected above do the rest, which is why everything they need
    // is kept in members or captured.
    prompt->open();
}

bool RemotePane::acceptDrop(const QMimeData& data) {
    const UploadDrop plan = planUploadDrop(
        readDrop(data),
        {.hasClient = remote_->client() != nullptr, .hasSelectedDrive = isFolderOpen()});
    // A refused drop starts nothing, not even for those of its files that could have been
    // uploaded.
    if (!plan.accepted) {
        return false;
    }
    // Each batch goes to the share and folder open now, whatever the pane shows later.
    if (!plan.localFiles.empty()) {
        remote_->upload(plan.localFiles);
    }
    std::vector<TransferQueue::StagedFile> staged;
    // Files from the SFTP and SMB panes are not on the local disk, so each is handed over as a
    // name and a function that exports it when called and receives a stop token. The item is
    // copied into the function because the plan ends with this method.
    for (const SFTPDragItem& item : plan.sftpFiles) {
        staged.push_back({q(item.name), [item](std::stop_token stop) {
                              return exportFile(item, SFTPExportContext{}, stop);
                          }});
    }
    for (const SMBDragItem& item : plan.smbFiles) {
        staged.push_back({q(item.name), [item](std::stop_token stop) {
                              return exportFile(item, SMBExportContext{}, stop);
                          }});
    }
    // Both kinds of remote file go into one batch, apart from the local files, and an empty batch
    // is not sent.
    if (!staged.empty()) {
        remote_->uploadStaged(std::move(staged));
    }
    // True means that the plan accepted the drop; how the uploads end is not known at this point.
    return true;
}

}  // namespace tarnwick::app::window
