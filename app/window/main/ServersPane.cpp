// The saved device list: header, placard or rows, and the editor in their place.
#include "app/window/main/ServersPane.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QMouseEvent>
#include <QPainter>
#include <QPushButton>
#include <QScrollArea>
#include <QStackedWidget>
#include <QToolButton>
#include <QUrl>
#include <QVBoxLayout>

#include "app/guithread/PlatformTexts.h"
#include "app/guithread/QtText.h"
#include "app/guithread/Tasks.h"
#include "app/transfers/DriveStore.h"
#include "app/window/chrome/AutoSelectTextField.h"
#include "app/window/chrome/Palette.h"
#include "app/window/chrome/PaneChrome.h"
#include "app/window/chrome/Symbols.h"

namespace tarnwick::app::window {
namespace {

// White at alpha 140 of 255 is about 55 percent opaque, so the text takes on some of whatever
// panel lies behind it.
const QColor& secondaryText() {
    static const QColor color(255, 255, 255, 140);
    return color;
}

// The scale multiplies the label's default point size, so 1.0 keeps that size and only dims the
// text. The colour goes in through the palette, which needs no style sheet.
QLabel* caption(const QString& text, qreal scale = 0.85) {
    auto* label = new QLabel(text);
    QFont font = label->font();
    font.setPointSizeF(font.pointSizeF() * scale);
    label->setFont(font);
    QPalette palette = label->palette();
    palette.setColor(QPalette::WindowText, secondaryText());
    label->setPalette(palette);
    return label;
}

// An icon cannot be asked for the symbol it was drawn from, so the symbol's name is kept as a
// property. The accessible name is the button's only wording, since it has no text.
QToolButton* iconButton(const QString& symbol, const QColor& color, const QString& name) {
    auto* button = new QToolButton;
    button->setAutoRaise(true);
    button->setIcon(symbols::icon(symbol, color, 16));
    button->setProperty("symbol", symbol);
    button->setAccessibleName(name);
    return button;
}

// A caption on a rounded capsule of its own colour. Painted here rather than by a style sheet:
// the first style sheet of a process costs the first window several milliseconds.
class Pill : public QLabel {
public:
    Pill(const QString& text, QColor fill, int radius)
        : QLabel(text), fill_(fill), radius_(radius) {
        // The margins count in the label's size hint, which makes the capsule 12 pixels wider and
        // 2 taller than the text alone needs.
        setContentsMargins(6, 1, 6, 1);
    }

protected:
    void paintEvent(QPaintEvent* event) override {
        QPainter painter(this);
        painter.setRenderHint(QPainter::Antialiasing);
        painter.setPen(Qt::NoPen);
        painter.setBrush(fill_);
        painter.drawRoundedRect(rect(), radius_, radius_);
        // The painter has to end before QLabel paints, because a widget takes only one active
        // painter at a time. Filling first also keeps the caption on top of the capsule.
        painter.end();
        QLabel::paintEvent(event);
    }

private:
    QColor fill_;
    int radius_;
};

// One text line that elides in the middle when it has less room than it needs.
class MiddleElidedLabel : public QLabel {
public:
    explicit MiddleElidedLabel(QString text) : full_(std::move(text)) {
        setMinimumWidth(40);
        // With the Ignored policy the layout disregards the text's natural width, so a long text
        // can be squeezed down to the minimum of 40 pixels. It also keeps the label's width from
        // depending on the shortened text set during a resize.
        setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
        setText(full_);
    }
    const QString& fullText() const { return full_; }

protected:
    void resizeEvent(QResizeEvent* event) override {
        QLabel::resizeEvent(event);
        // The cut is made from the full text each time, not from the text now shown, so a label
        // that grows again gets its lost middle back.
        setText(fontMetrics().elidedText(full_, Qt::ElideMiddle, width()));
    }

private:
    QString full_;
};

// A row acts on a double click anywhere in its rectangle.
class ServerRow : public QFrame {
public:
    std::function<void()> onDoubleClick;

protected:
    // The labels inside the row do not handle mouse presses, so a double click on them travels up
    // to this handler. Enabled buttons take their own clicks, and double-clicking one does not
    // also connect.
    void mouseDoubleClickEvent(QMouseEvent* event) override {
        if (event->button() == Qt::LeftButton && onDoubleClick) {
            onDoubleClick();
        }
    }
};

}  // namespace

// A saved text with scheme, port and path around the host nas gives just "nas". A bare "nas"
// parses as a path with no host and comes back unchanged, and so does "nas:8443", where "nas" is
// read as the scheme.
QString ServersPane::displayHost(const std::string& host) {
    const QUrl url(q(host));
    if (url.isValid() && !url.host().isEmpty()) {
        return url.host();
    }
    return q(host);
}

// The store is held by reference and must outlive the pane. The two fixed pages are built first,
// then the signals are connected, and the closing rebuild() fills in the devices the store already
// holds. Which of them are mounted is asked only when the pane is shown.
ServersPane::ServersPane(DriveStore& remote, WindowServices services, QWidget* parent)
    : QWidget(parent), remote_(remote), services_(std::move(services)) {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget;
    header->setFixedHeight(34);
    fillPanelBackground(*header);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(10, 0, 10, 0);
    headerRow->setSpacing(6);
    auto* tag = new Pill(QStringLiteral("Servers"), QColor(255, 255, 255, 31), 8);
    {
        QFont font = tag->font();
        font.setPointSizeF(font.pointSizeF() * 0.8);
        tag->setFont(font);
        QPalette palette = tag->palette();
        palette.setColor(QPalette::WindowText, secondaryText());
        tag->setPalette(palette);
    }
    tag->setProperty("symbol", QStringLiteral("externaldrive.connected.to.line.below"));
    QFont tagFont = tag->font();
    tagFont.setWeight(QFont::DemiBold);
    tag->setFont(tagFont);
    headerRow->addWidget(tag, 0, Qt::AlignVCenter);
    headerRow->addWidget(caption(QStringLiteral("Choose a NAS to connect")));
    headerRow->addStretch(1);
    headerAdd_ = new QPushButton(symbols::icon(QStringLiteral("plus"), Qt::white, 14),
                                 QStringLiteral("Add NAS"));
    headerAdd_->setFlat(true);
    headerAdd_->setProperty("symbol", QStringLiteral("plus"));
    headerRow->addWidget(headerAdd_);
    column->addWidget(header);

    column->addWidget(hairline(26));

    content_ = new QStackedWidget;
    column->addWidget(content_, 1);

    // The placard for an empty list.
    placard_ = new QWidget;
    auto* placardColumn = new QVBoxLayout(placard_);
    // One part of the spare height goes above the placard and two parts below (line of stretch 2
    // at the end), so it sits a third of the way down the free space.
    placardColumn->addStretch(1);
    auto* placardIcon = new QLabel;
    placardIcon->setPixmap(symbols::pixmap(QStringLiteral("externaldrive.badge.plus"), 44,
                                           secondaryText(), devicePixelRatioF()));
    placardIcon->setProperty("symbol", QStringLiteral("externaldrive.badge.plus"));
    placardIcon->setAlignment(Qt::AlignCenter);
    auto* placardTitle = new QLabel(QStringLiteral("No Connections"));
    QFont titleFont = placardTitle->font();
    titleFont.setPointSizeF(titleFont.pointSizeF() * 1.4);
    titleFont.setWeight(QFont::DemiBold);
    placardTitle->setFont(titleFont);
    placardTitle->setAlignment(Qt::AlignCenter);
    auto* placardText = caption(QStringLiteral("Add a UNAS endpoint to browse its shares, transfer "
                                               "files, and mount it in %1.")
                                    .arg(q(platformText::fileManager)),
                                1.0);
    placardText->setWordWrap(true);
    placardText->setAlignment(Qt::AlignCenter);
    placardText->setFixedWidth(340);
    // A wrapped label's height depends on its width and font, so this comes after both are set. At
    // 340 pixels it reserves the height of all the wrapped lines, which keeps the last one from
    // being cut off.
    placardText->setMinimumHeight(placardText->heightForWidth(340));
    placardAdd_ = new QPushButton(QStringLiteral("Add NAS"));
    placardAdd_->setProperty("prominent", true);
    makeProminent(placardAdd_);
    placardColumn->addWidget(placardIcon);
    placardColumn->addWidget(placardTitle);
    placardColumn->addWidget(placardText, 0, Qt::AlignHCenter);
    placardColumn->addSpacing(6);
    placardColumn->addWidget(placardAdd_, 0, Qt::AlignHCenter);
    placardColumn->addStretch(2);
    content_->addWidget(placard_);

    // The list.
    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    listPage_ = new QWidget;
    rows_ = new QVBoxLayout(listPage_);
    rows_->setContentsMargins(0, 0, 0, 0);
    rows_->setSpacing(0);
    scroll->setWidget(listPage_);
    // The scroll area becomes page 1, after the placard at page 0, and rebuild() selects it by
    // that number. The editor is added behind both, so the number holds. listPage_ cannot be used
    // to select the page, since it sits inside the scroll area.
    content_->addWidget(scroll);

    connect(headerAdd_, &QPushButton::clicked, this, &ServersPane::add);
    connect(placardAdd_, &QPushButton::clicked, this, &ServersPane::add);
    connect(&remote_, &DriveStore::serversChanged, this, &ServersPane::rebuild);
    rebuild();
}

// Rows are found by object name. rebuild() blanks the name of a row it retires, so an old row
// still waiting for deletion is not returned in place of the new one.
QWidget* ServersPane::row(const std::string& serverID) const {
    return listPage_->findChild<QWidget*>(q("row:" + serverID));
}

// Mounts can change while the pane is hidden, so they are asked for at each show. Until the answer
// arrives the rows keep the previous state.
void ServersPane::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    refreshMounted();
}

void ServersPane::add() {
    setEditing(NASEditTarget::add());
}

void ServersPane::edit(const kit::ServerConnection& server) {
    setEditing(NASEditTarget::edit(server));
}

void ServersPane::connectTo(const kit::ServerConnection& server) {
    remote_.selectServer(q(server.id));
}

// The id is copied first: the argument may refer to an entry of the store's list, which is
// replaced below, and the tasks need the id after this call has returned.
void ServersPane::remove(const kit::ServerConnection& server) {
    const std::string id = server.id;
    runTask(
        this,
        [domains = services_.domains, id](std::stop_token) {
            try {
                domains->remove(id);
            } catch (...) {
                // Dropped without a message; the refresh shows what is still registered.
            }
            return domains->mountedServerIDs();
        },
        [this](std::set<std::string> ids) { setMountedIDs(std::move(ids)); },
        [](std::exception_ptr) {});
    // The row goes at once; the list is then read back from the store.
    auto shown = remote_.servers();
    // This edits a copy of the store's list, and the store learns of the change only through
    // setServers().
    std::erase_if(shown, [&](const kit::ServerConnection& s) { return s.id == id; });
    remote_.setServers(std::move(shown));
    runTask(
        this,
        [devices = services_.devices, id](std::stop_token) {
            devices->removeServer(id);
            return devices->servers();
        },
        [this](std::vector<kit::ServerConnection> servers) {
            remote_.setServers(std::move(servers));
        },
        [](std::exception_ptr) {});
}

// The busy set admits one removal per device: a second call for the same id returns at once, while
// other devices can be unmounted meanwhile.
void ServersPane::unmount(const std::string& serverID) {
    if (unmountBusy_.count(serverID) != 0) {
        return;
    }
    unmountBusy_.insert(serverID);
    // This redraws the row with its eject button disabled. The id passed in may live inside the
    // clicked button's own handler, and it stays valid for the lines below because rebuild()
    // defers the deletion of old rows.
    rebuild();
    emit mountsChanged();
    // Both outcomes end here. The id leaves the busy set before setMountedIDs() rebuilds the rows,
    // so a device that is still mounted gets an enabled eject button again.
    auto finish = [this, serverID](std::set<std::string> ids) {
        unmountBusy_.erase(serverID);
        setMountedIDs(std::move(ids));
    };
    runTask(
        this,
        [domains = services_.domains, devices = services_.devices, serverID](std::stop_token) {
            // The two steps have separate try blocks, so a failed removal does not keep the saved
            // mount setting from being switched off. Whatever fails, the mounted ids are read
            // afterwards and decide what the row shows.
            try {
                domains->remove(serverID);
            } catch (...) {
            }
            try {
                devices->setMountEnabled(serverID, false);
            } catch (...) {
            }
            return domains->mountedServerIDs();
        },
        finish, [finish](std::exception_ptr) { finish({}); });
}

void ServersPane::refreshMounted() {
    runTask(
        this,
        [domains = services_.domains](std::stop_token) { return domains->mountedServerIDs(); },
        [this](std::set<std::string> ids) { setMountedIDs(std::move(ids)); },
        [this](std::exception_ptr) { setMountedIDs({}); });
}

// The rows are rebuilt before the signal goes out, so unless the editor is open a listener already
// finds them matching the new set.
void ServersPane::setMountedIDs(std::set<std::string> ids) {
    mountedIDs_ = std::move(ids);
    rebuild();
    emit mountsChanged();
}

void ServersPane::reloadServers() {
    runTask(
        this, [devices = services_.devices](std::stop_token) { return devices->servers(); },
        [this](std::vector<kit::ServerConnection> servers) {
            remote_.setServers(std::move(servers));
        },
        [](std::exception_ptr) {});
}

// Each call first retires the editor that is open, then either puts up a new one or returns to the
// list. The target is stored before anything else because rebuild() does nothing while one is set.
void ServersPane::setEditing(std::optional<NASEditTarget> target) {
    editing_ = std::move(target);
    if (editor_) {
        content_->removeWidget(editor_);
        // This call can come from the editor's own saved or cancelled signal, so the editor must
        // survive until that signal has returned. The pointer is cleared by hand because it would
        // otherwise stay set until the deferred deletion.
        editor_->deleteLater();
        editor_ = nullptr;
    }
    if (editing_) {
        std::optional<kit::ServerConnection> existing;
        // When the target is a new device there is no server to point to, so the editor starts
        // with no existing connection.
        if (const auto* server = editing_->editing()) {
            existing = *server;
        }
        editor_ = new ConnectionEditor(existing, services_.devices);
        // The editing state ends first, since the reloaded list could not be drawn while it lasts.
        // The saved connection in the signal is not used; the list is read again from the device
        // store.
        connect(editor_, &ConnectionEditor::saved, this, [this](const kit::ServerConnection&) {
            setEditing(std::nullopt);
            reloadServers();
        });
        connect(editor_, &ConnectionEditor::cancelled, this, [this] { setEditing(std::nullopt); });
        content_->addWidget(editor_);
        content_->setCurrentWidget(editor_);
        editor_->nameField()->setFocus();
        return;
    }
    // This also catches up on device and mount changes that arrived while the editor was open, and
    // picks the placard or the list.
    rebuild();
}

void ServersPane::rebuild() {
    // Building the list ends by choosing a page, which would push an open editor out of view.
    if (editing_) {
        return;
    }
    // Taking an item out of the layout hands over the item but leaves its widget a child of the
    // page, hence the hide() and the separate deletions. The stretch at the end has no widget, so
    // only its item is deleted.
    while (auto* item = rows_->takeAt(0)) {
        if (auto* widget = item->widget()) {
            // Later: the button that asked for the rebuild may be inside it.
            widget->hide();
            widget->setObjectName(QString());
            widget->deleteLater();
        }
        delete item;
    }
    const auto& servers = remote_.servers();
    if (servers.empty()) {
        content_->setCurrentWidget(placard_);
        return;
    }
    for (const auto& server : servers) {
        rows_->addWidget(makeRow(server));
        rows_->addWidget(hairline(20));
    }
    // The stretch takes the height left over and keeps the rows at the top. Two devices give five
    // items: row, line, row, line, stretch.
    rows_->addStretch(1);
    content_->setCurrentIndex(1);
}

// The handlers capture the connection, or just its id, by value, because the store's list may be
// replaced while the row is still on screen. The row shows the state at the time it was built; any
// change comes with a new row.
QWidget* ServersPane::makeRow(const kit::ServerConnection& server) {
    auto* row = new ServerRow;
    row->setObjectName(q("row:" + server.id));
    row->onDoubleClick = [this, server] { connectTo(server); };
    auto* line = new QHBoxLayout(row);
    line->setContentsMargins(12, 8, 12, 8);
    line->setSpacing(10);

    auto* icon = new QLabel;
    icon->setPixmap(symbols::pixmap(QStringLiteral("externaldrive.fill"), 22, Color::accent(),
                                    devicePixelRatioF()));
    icon->setProperty("symbol", QStringLiteral("externaldrive.fill"));
    line->addWidget(icon);

    // This one lookup decides both the capsule beside the name and the eject button, so the two
    // appear together.
    const bool mounted = mountedIDs_.count(server.id) != 0;
    auto* texts = new QVBoxLayout;
    texts->setSpacing(2);
    auto* first = new QHBoxLayout;
    first->setSpacing(6);
    auto* name = new QLabel(q(server.name));
    name->setObjectName(QStringLiteral("name"));
    QFont nameFont = name->font();
    nameFont.setWeight(QFont::Medium);
    name->setFont(nameFont);
    first->addWidget(name);
    if (mounted) {
        QColor badge = Color::accent();
        // The capsule is filled with the accent colour at 18 percent opacity, and its text uses
        // the same colour at full strength. The change is made to a copy, so the accent used
        // elsewhere is unaffected.
        badge.setAlphaF(0.18F);
        auto* capsule =
            new Pill(QStringLiteral("In %1").arg(q(platformText::fileManager)), badge, 7);
        capsule->setObjectName(QStringLiteral("capsule"));
        QFont small = capsule->font();
        small.setPointSizeF(small.pointSizeF() * 0.75);
        capsule->setFont(small);
        QPalette palette = capsule->palette();
        palette.setColor(QPalette::WindowText, Color::accent());
        capsule->setPalette(palette);
        first->addWidget(capsule);
    }
    first->addStretch(1);
    texts->addLayout(first);
    auto* detail = new MiddleElidedLabel(q(server.username) + QStringLiteral(" @ ") +
                                         displayHost(server.host));
    detail->setObjectName(QStringLiteral("detail"));
    QFont detailFont = detail->font();
    detailFont.setPointSizeF(detailFont.pointSizeF() * 0.85);
    detail->setFont(detailFont);
    QPalette detailPalette = detail->palette();
    detailPalette.setColor(QPalette::WindowText, secondaryText());
    detail->setPalette(detailPalette);
    texts->addWidget(detail);
    // The text column gets all the width the icon and buttons leave over, and that width decides
    // how much of the user and host line is elided.
    line->addLayout(texts, 1);

    if (mounted) {
        auto* eject = iconButton(QStringLiteral("eject.fill"), Color::accent(), "Remove mount");
        eject->setObjectName(QStringLiteral("eject"));
        eject->setToolTip(
            QStringLiteral("Mounted in %1 \u00B7 click to remove (does not delete the saved "
                           "connection)")
                .arg(q(platformText::fileManager)));
        // While a removal is running the button stays visible but disabled, and the rebuild that
        // follows the result enables it or drops it.
        eject->setEnabled(unmountBusy_.count(server.id) == 0);
        connect(eject, &QToolButton::clicked, this, [this, id = server.id] { unmount(id); });
        line->addWidget(eject);
    }
    auto* connectButton = new QPushButton(QStringLiteral("Connect"));
    connectButton->setObjectName(QStringLiteral("connect"));
    makeProminent(connectButton);
    connect(connectButton, &QPushButton::clicked, this, [this, server] { connectTo(server); });
    line->addWidget(connectButton);
    auto* editButton = iconButton(QStringLiteral("pencil"), Qt::white, QStringLiteral("Edit"));
    editButton->setObjectName(QStringLiteral("edit"));
    connect(editButton, &QToolButton::clicked, this, [this, server] { edit(server); });
    line->addWidget(editButton);
    auto* deleteButton =
        iconButton(QStringLiteral("trash"), QColor(0xFF, 0x45, 0x3A), QStringLiteral("Delete"));
    deleteButton->setObjectName(QStringLiteral("delete"));
    connect(deleteButton, &QToolButton::clicked, this, [this, server] { remove(server); });
    line->addWidget(deleteButton);
    return row;
}

}  // namespace tarnwick::app::window
