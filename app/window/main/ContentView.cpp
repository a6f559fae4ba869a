// The two-pane browser: the panes side by side, the transfer strip, the active pane and the device
// editor in the device pane's place.
#include "app/window/main/ContentView.h"

#include <QSplitter>
#include <QVBoxLayout>

#include "app/guithread/Tasks.h"
#include "app/leftpane/LocalStore.h"
#include "app/transfers/DriveStore.h"
#include "app/window/chrome/AutoSelectTextField.h"
#include "app/window/chrome/Palette.h"
#include "app/window/main/LeftPane.h"
#include "app/window/main/LeftSideModel.h"
#include "app/window/main/RemotePane.h"
#include "app/window/main/ServersPane.h"
#include "app/window/main/TransfersBar.h"
#include "app/window/main/editors/ConnectionEditor.h"

namespace tarnwick::app::window {

// Builds the two panes, the splitter and the transfer strip once, after which the view is driven
// by signals. A pane's activated signal leads to activate(), which marks one pane and announces
// the change; changes in the transfer queue show or hide the strip. An editor request puts a
// ConnectionEditor into the device pane until it is saved or cancelled, and a save reads the
// servers again into the shared store_. Signals report only later changes, so the constructor ends
// by setting the first state itself.
ContentView::ContentView(DriveStore& store, WindowServices services, QWidget* parent)
    : QWidget(parent),
      store_(store),
      services_(std::move(services)),
      splitter_(new QSplitter(Qt::Horizontal)) {
    fillAppBackground(*this);
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    // The left pane starts on the local folder at the home folder; it is listed when shown.
    left_ = new LeftSideModel(new LocalStore, this);
    leftPane_ = new LeftPane(*left_, store_);
    leftPane_->setMinimumWidth(leftMinimumWidth);
    // The device pane is given the left model's local store, so left_ has to exist before either
    // pane is built.
    remotePane_ = new RemotePane(store_, left_->local());
    remotePane_->setMinimumWidth(remoteMinimumWidth);
    servers_ = new ServersPane(store_, services_);
    remotePane_->setDeviceList(servers_);
    splitter_->addWidget(leftPane_);
    splitter_->addWidget(remotePane_);
    splitter_->setChildrenCollapsible(false);
    splitter_->setHandleWidth(1);
    splitter_->setStretchFactor(0, 1);
    splitter_->setStretchFactor(1, 1);
    // The layout makes this view the splitter's parent. Stretch 1 gives the splitter the spare
    // height, while the strip added below with stretch 0 keeps its own.
    column->addWidget(splitter_, 1);

    transferArea_ = new QWidget;
    auto* transferColumn = new QVBoxLayout(transferArea_);
    transferColumn->setContentsMargins(0, 0, 0, 0);
    transferColumn->setSpacing(0);
    transferColumn->addWidget(hairline(26));
    transfersBar_ = new TransfersBar(store_);
    transferColumn->addWidget(transfersBar_);
    column->addWidget(transferArea_);

    // The width leaves room for both pane minimums and the handle: 320 + 360 + 1 = 681 of 820
    // pixels.
    setMinimumSize(820, 520);

    connect(leftPane_, &LeftPane::activated, this, [this] { activate(PaneSide::local); });
    connect(remotePane_, &RemotePane::activated, this, [this] { activate(PaneSide::remote); });
    connect(left_, &LeftSideModel::kindChanged, this,
            [this] { remotePane_->setCanDownloadToLocal(canDownloadToLocal()); });
    connect(remotePane_, &RemotePane::editorRequested, this, &ContentView::openEditor);
    connect(&store_.transferQueue(), &TransferQueue::itemsChanged, this,
            &ContentView::updateTransfers);
    updateTransfers();
    // Set directly, because active_ already starts as remote and activate(PaneSide::remote) would
    // return without marking either pane.
    leftPane_->setActive(false);
    remotePane_->setActive(true);
    remotePane_->setCanDownloadToLocal(canDownloadToLocal());
}

void ContentView::activate(PaneSide side) {
    if (active_ == side) {
        return;
    }
    // Stored before the signal goes out, so a listener that calls active() reads the new side.
    active_ = side;
    leftPane_->setActive(side == PaneSide::local);
    remotePane_->setActive(side == PaneSide::remote);
    emit activeChanged();
}

void ContentView::appeared() {
    left_->local().reload();
    reloadServers();
}

void ContentView::reloadServers() {
    // The worker's function holds its own copy of devices and does not touch the view. If the read
    // fails, the last callback does nothing and store_ keeps the servers it had.
    runTask(
        this, [devices = services_.devices](std::stop_token) { return devices->servers(); },
        [this](std::vector<kit::ServerConnection> servers) {
            store_.setServers(std::move(servers));
        },
        [](std::exception_ptr) {});
}

void ContentView::updateTransfers() {
    transferArea_->setVisible(!store_.transferQueue().items().empty());
}

bool ContentView::canDownloadToLocal() const {
    return left_->kind() == LeftSideModel::SourceKind::local;
}

// The device pane's "Add NAS…" and "Edit NAS…": the editor in place of its listing.
void ContentView::openEditor(const std::optional<kit::ServerConnection>& existing) {
    auto* editor = new ConnectionEditor(existing, services_.devices);
    remotePane_->showEditor(editor);
    connect(editor, &ConnectionEditor::saved, this, [this] {
        remotePane_->closeEditor();
        reloadServers();
    });
    connect(editor, &ConnectionEditor::cancelled, this, [this] { remotePane_->closeEditor(); });
    // Asked for last, once the editor has been handed to the pane, so that typing starts in the
    // name field.
    editor->nameField()->setFocus();
}

}  // namespace tarnwick::app::window
