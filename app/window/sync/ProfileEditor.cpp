// The job editor sheet: its controls written from the editor state after every change, the saved
// sources and the device's shares read on workers, the local chooser and Save.
#include "app/window/sync/ProfileEditor.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QFormLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QScrollArea>
#include <QSpinBox>
#include <QTimeEdit>
#include <QToolButton>
#include <QVBoxLayout>

#include "app/guithread/PlatformTexts.h"
#include "app/guithread/QtText.h"
#include "app/transfers/DriveService.h"
#include "app/transfers/ErrorText.h"
#include "app/window/chrome/Palette.h"
#include "app/window/chrome/PaneChrome.h"
#include "app/window/chrome/Symbols.h"
#include "app/window/sync/ProfileRow.h"
#include "app/window/sync/pickers/LocalSourceChooser.h"

namespace tarnwick::app::window {

namespace {

// A section of the form: a small header above a panel holding the section's rows.
QVBoxLayout* addSection(QVBoxLayout* form, const QString& header, QLabel** headerLabel = nullptr) {
    // The test is for a null string, not an empty one. The name section passes QString() and gets
    // no header, while the source section passes a single space, so its label exists and refresh()
    // can fill in the real caption later. Without a header, *headerLabel stays as it was.
    if (!header.isNull()) {
        auto* label = new QLabel(header);
        label->setFont(type::caption(label->font()));
        setTextColor(*label, tone::secondary());
        label->setContentsMargins(4, 8, 0, 2);
        form->addWidget(label);
        if (headerLabel != nullptr) {
            *headerLabel = label;
        }
    }
    // The panel is made without a parent; adding it to the form hands it to the widget that
    // carries the form. The returned layout belongs to the panel, so callers add rows to it and
    // delete nothing.
    auto* panel = new QWidget;
    fillPanelBackground(*panel);
    auto* rows = new QVBoxLayout(panel);
    rows->setContentsMargins(10, 8, 10, 8);
    rows->setSpacing(6);
    form->addWidget(panel);
    return rows;
}

// A label in front of a control, on one line.
QHBoxLayout* labelled(const QString& text, QWidget* control) {
    // The row and its label have no owner until the caller passes the result to addLayout, which
    // also gives the label and the control their parent widget.
    auto* row = new QHBoxLayout;
    auto* label = new QLabel(text);
    // A shared minimum width lets the controls of successive rows start at the same place as long
    // as their labels fit into 56 pixels.
    label->setMinimumWidth(56);
    row->addWidget(label);
    row->addWidget(control, 1);
    return row;
}

// Rebuilds the whole list and selects the first entry whose tag equals the value. The tag travels
// as item data, which the activated handlers in build() read back, so labels may repeat or change
// without affecting what is chosen. With the tags a, b, b and the value b, index 1 is selected.
void fillChoice(QComboBox& box, const std::vector<ChoiceEntry>& entries, const std::string& value) {
    box.clear();
    int current = -1;
    for (const auto& entry : entries) {
        box.addItem(entry.label, q(entry.tag));
        if (current < 0 && entry.tag == value) {
            current = box.count() - 1;
        }
    }
    // Without a match current is still -1, which leaves the box with no selection instead of
    // showing its first entry as if it had been chosen. Neither this call nor clear() emits
    // activated, so refilling does not run the selection handlers.
    box.setCurrentIndex(current);
}

// The wording depends on the kind of source and not on whether cleanup is on; refresh() shows it
// in both cases. It tells the user what cleanup covers, so it has to be kept in step with what the
// push does.
QString pruneText(bool local) {
    return local ? QStringLiteral(
                       "After each push, files inside this job's copied folders that are missing "
                       "from the source are moved to the NAS Recycle Bin (recoverable). Files "
                       "placed directly in the destination folder by other jobs or by hand are "
                       "not touched.")
                 : QStringLiteral(
                       "After each push, anything in the destination folder that is missing from "
                       "the source is moved to the NAS Recycle Bin (recoverable). The whole "
                       "destination folder is treated as this job's mirror.");
}

// The dark look draws a radio button's ring in the background's own colour: drawn here instead.
QString radioLook() {
    // The border lies outside the 10 pixel content, so the indicator is 10 + 1 + 1 = 12 pixels
    // wide and a radius of 6 makes it a circle. Once the indicator is styled the native mark is
    // gone, so the checked state needs its own rule, here a disc filled with the accent.
    return QStringLiteral(
               "QRadioButton::indicator { width: 10px; height: 10px; border-radius: 6px;"
               " border: 1px solid %1; background: transparent; }"
               "QRadioButton::indicator:checked { border: 1px solid %2; background: %2; }")
        .arg(tone::secondary().name(), Color::accent().name());
}

}  // namespace

ProfileEditor::ProfileEditor(Options options, QWidget* parent)
    : QDialog(parent),
      state_(JobEditorState::opening(std::move(options.profile))),
      isNew_(options.isNew),
      servers_(std::move(options.servers)),
      sources_(std::move(options.sources)) {
    // loadSources() calls both functions without testing them, and calling an empty std::function
    // throws. The process's stores are therefore put in before anything is loaded.
    if (!sources_.smbShares) {
        sources_.smbShares = [] { return SMBConnectionStore::shared().load(); };
    }
    if (!sources_.sftpServers) {
        sources_.sftpServers = [] { return SFTPConnectionStore::shared().load(); };
    }
    // The title must be set before build(), which copies windowTitle() into the header label.
    setWindowTitle(isNew_ ? QStringLiteral("New Sync Job") : QStringLiteral("Edit Sync Job"));
    setWindowModality(Qt::WindowModal);
    setFixedSize(sheetWidth, sheetHeight);
    fillAppBackground(*this);
    // The order matters: build() creates the controls that refresh() dereferences, and both loads
    // call refresh() themselves. The sheet is filled from the job first, so it can be shown while
    // the saved sources and the shares are still being read.
    build();
    refresh();
    loadSources();
    loadShares();
}

ProfileEditor::~ProfileEditor() {
    // A sheet destroyed along with its parent need not have passed through done(), so the listing
    // is cancelled here too.
    shareTask_.cancel();
}

void ProfileEditor::build() {
    auto* column = new QVBoxLayout(this);
    column->setContentsMargins(0, 0, 0, 0);
    column->setSpacing(0);

    auto* header = new QWidget;
    fillPanelBackground(*header);
    auto* headerRow = new QHBoxLayout(header);
    headerRow->setContentsMargins(12, 12, 12, 12);
    headerRow->setSpacing(6);
    headerRow->addWidget(
        symbolLabel(QStringLiteral("arrow.triangle.2.circlepath"), 16, tone::primary(), header));
    title_ = new QLabel(windowTitle(), header);
    title_->setFont(type::headline(title_->font()));
    headerRow->addWidget(title_);
    headerRow->addStretch(1);
    column->addWidget(header);
    column->addWidget(divider(Qt::Horizontal, this));

    auto* scroll = new QScrollArea;
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    auto* body = new QWidget;
    fillAppBackground(*body);
    auto* form = new QVBoxLayout(body);
    form->setContentsMargins(14, 6, 14, 14);
    form->setSpacing(2);
    // The body already carries its layout at this point, as QScrollArea requires; sections added
    // to that layout afterwards still appear because the area resizes its widget.
    scroll->setWidget(body);
    scroll->viewport()->setAutoFillBackground(false);
    // The stretch gives the form all the height left between header and footer, so a long form
    // scrolls while Save and Cancel stay in view.
    column->addWidget(scroll, 1);

    // Name.
    auto* nameRows = addSection(form, QString());
    name_ = new QLineEdit;
    name_->setText(q(state_.profile.name));
    nameRows->addLayout(labelled(QStringLiteral("Name"), name_));
    // textEdited reports typing but not setText(), so the name written by refresh() does not come
    // back as an edit.
    connect(name_, &QLineEdit::textEdited, this, [this](const QString& text) {
        state_.profile.name = text.toStdString();
        refresh();
    });

    // Source.
    auto* sourceRows = addSection(form, QStringLiteral(" "), &sourceCaption_);
    source_ = new QComboBox;
    sourceRows->addLayout(labelled(QStringLiteral("Source"), source_));
    // activated is sent for a user's choice, even of the entry already shown, and not for changes
    // made by code. The handler passes on the tag stored with the entry, since positions shift
    // whenever the list is rebuilt.
    connect(source_, &QComboBox::activated, this,
            [this](int index) { selectSource(source_->itemData(index).toString().toStdString()); });
    localBlock_ = new QWidget;
    auto* local = new QVBoxLayout(localBlock_);
    local->setContentsMargins(0, 0, 0, 0);
    local->setSpacing(4);
    noSource_ = new QLabel(QStringLiteral("No source selected"));
    noSource_->setFont(type::caption(noSource_->font()));
    setTextColor(*noSource_, tone::secondary());
    local->addWidget(noSource_);
    // The path rows have a layout of their own, so refreshLocalRows() can empty and refill it
    // without touching the notice or the add button around it.
    localRows_ = new QVBoxLayout;
    localRows_->setSpacing(2);
    local->addLayout(localRows_);
    sourceNotice_ = new QLabel;
    sourceNotice_->setWordWrap(true);
    sourceNotice_->setFont(type::caption(sourceNotice_->font()));
    setTextColor(*sourceNotice_, tone::red());
    local->addWidget(sourceNotice_);
    addSources_ = new QPushButton(QString::fromUtf8(platformText::addLocalSources));
    // Push buttons in a dialog are auto-default unless told otherwise, and a focused one would
    // then take over the Return key. Turning this off here, and on the Browse and Cancel buttons,
    // leaves Save as the default.
    addSources_->setAutoDefault(false);
    connect(addSources_, &QPushButton::clicked, this, &ProfileEditor::chooseLocalSources);
    auto* addRow = new QHBoxLayout;
    addRow->addWidget(addSources_);
    addRow->addStretch(1);
    local->addLayout(addRow);
    sourceRows->addWidget(localBlock_);
    remoteSourceBlock_ = new QWidget;
    auto* remoteSource = new QHBoxLayout(remoteSourceBlock_);
    remoteSource->setContentsMargins(0, 0, 0, 0);
    remoteSourceIcon_ = new QLabel;
    remoteSource->addWidget(remoteSourceIcon_);
    sourceFolder_ = new ElidedLabel(Qt::ElideLeft);
    sourceFolder_->setFont(type::caption(sourceFolder_->font()));
    remoteSource->addWidget(sourceFolder_, 1);
    sourceBrowse_ = new QPushButton(QStringLiteral("Browse\u2026"));
    sourceBrowse_->setAutoDefault(false);
    connect(sourceBrowse_, &QPushButton::clicked, this, &ProfileEditor::browseSourceFolder);
    remoteSource->addWidget(sourceBrowse_);
    sourceRows->addWidget(remoteSourceBlock_);

    // Destination.
    auto* destinationRows = addSection(form, QStringLiteral("Destination"));
    server_ = new QComboBox;
    destinationRows->addLayout(labelled(QStringLiteral("NAS"), server_));
    connect(server_, &QComboBox::activated, this,
            [this](int index) { selectServer(server_->itemData(index).toString().toStdString()); });
    share_ = new QComboBox;
    destinationRows->addLayout(labelled(QStringLiteral("Share"), share_));
    connect(share_, &QComboBox::activated, this,
            [this](int index) { chooseShare(share_->itemData(index).toString().toStdString()); });
    shareNotice_ = new QLabel;
    shareNotice_->setWordWrap(true);
    shareNotice_->setFont(type::caption(shareNotice_->font()));
    setTextColor(*shareNotice_, tone::red());
    destinationRows->addWidget(shareNotice_);
    auto* folderRow = new QHBoxLayout;
    folderRow->addWidget(symbolLabel(QStringLiteral("folder.fill"), 14, Color::accent(), this));
    remoteFolder_ = new ElidedLabel(Qt::ElideLeft);
    remoteFolder_->setFont(type::caption(remoteFolder_->font()));
    folderRow->addWidget(remoteFolder_, 1);
    remoteBrowse_ = new QPushButton(QStringLiteral("Browse\u2026"));
    remoteBrowse_->setAutoDefault(false);
    connect(remoteBrowse_, &QPushButton::clicked, this, &ProfileEditor::browseRemoteFolder);
    folderRow->addWidget(remoteBrowse_);
    destinationRows->addLayout(folderRow);

    // Policy.
    auto* policyRows = addSection(form, QStringLiteral("When a file already exists"));
    // The group is exclusive by default and uses the enum's values as button ids, so a clicked id
    // casts straight back to a policy and refresh() finds the button from the policy.
    policies_ = new QButtonGroup(this);
    for (const auto policy : PushProfile::allPolicies) {
        auto* button = new QRadioButton(ProfileRow::policyLabel(policy));
        button->setStyleSheet(radioLook());
        policies_->addButton(button, static_cast<int>(policy));
        policyRows->addWidget(button);
    }
    connect(policies_, &QButtonGroup::idClicked, this,
            [this](int id) { setPolicy(static_cast<PushProfile::Policy>(id)); });

    // Cleanup.
    auto* cleanupRows = addSection(form, QStringLiteral("Destination cleanup"));
    prune_ = new Switch(QStringLiteral("Remove remote files that no longer exist on the source"));
    cleanupRows->addWidget(prune_);
    connect(prune_, &Switch::clicked, this, [this](bool on) { setPrune(on); });
    pruneCaption_ = new QLabel;
    pruneCaption_->setWordWrap(true);
    pruneCaption_->setFont(type::caption(pruneCaption_->font()));
    setTextColor(*pruneCaption_, tone::secondary());
    cleanupRows->addWidget(pruneCaption_);

    // Schedule.
    auto* scheduleRows = addSection(form, QStringLiteral("Schedule"));
    kinds_ = new QButtonGroup(this);
    kinds_->setExclusive(true);
    auto* segments = new QHBoxLayout;
    segments->setSpacing(0);
    // A segmented switch: one outline with a divider between the segments; the chosen segment is
    // filled with the accent, its text white.
    const QPalette& look = palette();
    const QString segmentStyle = QStringLiteral(
        "QToolButton { background: %1; color: %2; border: 1px solid %3; "
        "border-left-width: %4px; padding: 3px 8px; %5 }"
        "QToolButton:hover:!checked { background: %6; }"
        "QToolButton:checked { background: %7; color: white; }");
    // Rounds the outer corners of the strip: the first segment gets the left pair, the last one
    // the right pair, and those between add nothing and stay square.
    const auto cornerRadius = [](SchedKind kind) {
        if (kind == allSchedKinds[0]) {
            return QStringLiteral("border-top-left-radius: 5px; border-bottom-left-radius: 5px;");
        }
        if (kind == allSchedKinds[std::size(allSchedKinds) - 1]) {
            return QStringLiteral("border-top-right-radius: 5px; border-bottom-right-radius: 5px;");
        }
        return QString();
    };
    for (const auto kind : allSchedKinds) {
        auto* button = new QToolButton;
        button->setText(schedKindLabel(kind));
        button->setCheckable(true);
        button->setToolButtonStyle(Qt::ToolButtonTextOnly);
        button->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
        // The first segment has a left border of 1 pixel and the others 0, so neighbours share a
        // single line, the right border of the segment before. With full borders on all of them
        // the dividers would be 2 pixels wide.
        button->setStyleSheet(segmentStyle.arg(
            look.color(QPalette::Button).name(), look.color(QPalette::ButtonText).name(),
            look.color(QPalette::Light).name(), kind == allSchedKinds[0] ? "1" : "0",
            cornerRadius(kind), look.color(QPalette::Midlight).name(),
            Color::accent().darker(135).name()));
        // As with the policies, the id is the enum value. schedKindButton() and refresh() look
        // buttons up by it, so a new kind has to be listed in allSchedKinds to get one.
        kinds_->addButton(button, static_cast<int>(kind));
        segments->addWidget(button);
    }
    scheduleRows->addLayout(segments);
    connect(kinds_, &QButtonGroup::idClicked, this,
            [this](int id) { setSchedKind(static_cast<SchedKind>(id)); });
    // The hours row and the time row both exist from the start, and refresh() shows the one that
    // fits the schedule kind, so changing the kind creates and destroys nothing.
    hoursRow_ = new QWidget;
    auto* hoursLine = new QHBoxLayout(hoursRow_);
    hoursLine->setContentsMargins(0, 0, 0, 0);
    hoursLabel_ = new QLabel;
    hoursLine->addWidget(hoursLabel_, 1);
    hours_ = new QSpinBox;
    // The range is set before the signal is connected. Narrowing it can move the box's initial
    // value, and a connected handler would write that value over the job's own interval.
    hours_->setRange(JobEditorState::minimumHours, JobEditorState::maximumHours);
    hoursLine->addWidget(hours_);
    scheduleRows->addWidget(hoursRow_);
    // valueChanged also fires for setValue(), unlike the click and edit signals above. Without the
    // test on refreshing_, refresh() would write the box's value back into the state and call
    // itself again halfway through.
    connect(hours_, &QSpinBox::valueChanged, this, [this](int value) {
        if (!refreshing_) {
            state_.setIntervalHours(value);
            refresh();
        }
    });
    timeRow_ = new QWidget;
    auto* timeLine = new QHBoxLayout(timeRow_);
    timeLine->setContentsMargins(0, 0, 0, 0);
    timeLine->addWidget(new QLabel(QStringLiteral("At")), 1);
    time_ = new QTimeEdit;
    time_->setDisplayFormat(QStringLiteral("HH:mm"));
    timeLine->addWidget(time_);
    scheduleRows->addWidget(timeRow_);
    // timeChanged fires for setTime() as well, so it needs the same guard as the hours.
    connect(time_, &QTimeEdit::timeChanged, this, [this](QTime time) {
        if (!refreshing_) {
            state_.setDailyTime(time);
            refresh();
        }
    });
    // Takes up spare height below the last section, so the sections stay together at the top when
    // the form is shorter than the area.
    form->addStretch(1);

    column->addWidget(divider(Qt::Horizontal, this));
    auto* footer = new QWidget;
    fillPanelBackground(*footer);
    auto* footerRow = new QHBoxLayout(footer);
    footerRow->setContentsMargins(12, 12, 12, 12);
    footerRow->addStretch(1);
    cancel_ = new QPushButton(QStringLiteral("Cancel"));
    cancel_->setAutoDefault(false);
    connect(cancel_, &QPushButton::clicked, this, &QDialog::reject);
    footerRow->addWidget(cancel_);
    save_ = new QPushButton(QStringLiteral("Save"));
    // Return in the sheet presses this button. save() checks canSave() again, because it can also
    // be called directly.
    save_->setDefault(true);
    makeProminent(save_);
    connect(save_, &QPushButton::clicked, this, &ProfileEditor::save);
    footerRow->addWidget(save_);
    column->addWidget(footer);
}

// Writes every control from the state; the controls' own signals are ignored meanwhile.
void ProfileEditor::refresh() {
    // Covers the whole rewrite, though hours_ and time_ are the controls whose handlers test it.
    // The flag is a plain bool, so refresh() must not be called from within itself: the inner call
    // would clear it too early.
    refreshing_ = true;
    const auto& p = state_.profile;
    // While the user types, the field already holds the state's text. Setting it again would send
    // the cursor to the end after each keystroke in the middle of a name.
    if (name_->text() != q(p.name)) {
        name_->setText(q(p.name));
    }

    sourceCaption_->setText(state_.sourceCaption());
    fillChoice(*source_, state_.sourceEntries(), state_.sourceSel);
    localBlock_->setVisible(state_.sourceIsLocal());
    remoteSourceBlock_->setVisible(!state_.sourceIsLocal());
    refreshLocalRows();
    // The SMB share is tested before the SFTP server, the same order as in browseSourceFolder(),
    // so label and picker agree on the source. The stored SMB path gets a leading slash for
    // display: photos/2024 reads /photos/2024. An SFTP path is shown as stored.
    if (p.smbShareID) {
        remoteSourceIcon_->setPixmap(
            symbols::pixmap(QStringLiteral("externaldrive.connected.to.line.below"), 14,
                            Color::accent(), devicePixelRatioF()));
        const std::string path = p.smbPath.value_or(std::string());
        sourceFolder_->setText(path.empty() ? QStringLiteral("/ (share root)")
                                            : QLatin1Char('/') + q(path));
    } else if (p.sftpServerID) {
        remoteSourceIcon_->setPixmap(
            symbols::pixmap(QStringLiteral("terminal"), 14, Color::accent(), devicePixelRatioF()));
        const std::string path = p.sftpPath.value_or(std::string());
        sourceFolder_->setText(path.empty() ? QStringLiteral("(start folder)") : q(path));
    }
    sourceBrowse_->setEnabled(state_.canBrowseSource());

    std::vector<ChoiceEntry> serverEntries;
    // An empty id means that no device has been chosen. It counts as listed, so no "(not saved)"
    // entry is made for it and the box ends up without a selection unless a saved device has an
    // empty id too.
    bool serverListed = p.serverID.empty();
    for (const auto& server : servers_) {
        serverEntries.push_back({q(server.name), server.id});
        serverListed = serverListed || server.id == p.serverID;
    }
    // A job whose device was removed keeps it, and says so.
    if (!serverListed) {
        // The extra entry carries the job's own id, so fillChoice() selects it. With saved devices
        // a and b and a job for x, the list becomes x, a, b with index 0 current; without the
        // entry the box would look as if nothing had been chosen.
        serverEntries.insert(serverEntries.begin(),
                             {q(p.serverName) + QStringLiteral(" (not saved)"), p.serverID});
    }
    fillChoice(*server_, serverEntries, p.serverID);
    fillChoice(*share_, state_.shareEntries(), p.driveName);
    const auto sourceNotice = state_.sourceNotice();
    // A hidden label takes no room in the layout, so the rows close up when there is no notice.
    sourceNotice_->setVisible(sourceNotice.has_value());
    sourceNotice_->setText(sourceNotice.value_or(QString()));
    const auto notice = state_.shareNotice();
    shareNotice_->setVisible(notice.has_value());
    shareNotice_->setText(notice.value_or(QString()));
    remoteFolder_->setText(q(p.remoteDir));
    // This is the condition browseRemoteFolder() tests before it opens a picker; change the two
    // together.
    remoteBrowse_->setEnabled(!p.driveName.empty() && !state_.shareMissing());

    // button() returns null for an id that is not in the group. A policy without a radio button
    // then leaves the checked one as it is.
    if (auto* button = policies_->button(static_cast<int>(p.policy))) {
        button->setChecked(true);
    }
    prune_->setChecked(p.prunes());
    pruneCaption_->setText(pruneText(state_.sourceIsLocal()));

    kinds_->button(static_cast<int>(state_.schedKind))->setChecked(true);
    // The two tests are independent, so a kind that is neither interval nor daily hides both rows.
    hoursRow_->setVisible(state_.schedKind == SchedKind::interval);
    timeRow_->setVisible(state_.schedKind == SchedKind::daily);
    hours_->setValue(state_.intervalHours);
    hoursLabel_->setText(state_.intervalText());
    time_->setTime(state_.dailyTime);

    save_->setEnabled(state_.canSave());
    refreshing_ = false;
}

void ProfileEditor::refreshLocalRows() {
    const auto& paths = state_.profile.sourcePaths;
    noSource_->setVisible(paths.empty());
    // takeAt() hands over the layout item but not its widget, so both have to be disposed of. The
    // loop ends when the layout is empty and takeAt() returns null.
    while (auto* item = localRows_->takeAt(0)) {
        if (auto* widget = item->widget()) {
            // The rebuild can be running inside the clicked signal of a remove button in this very
            // row, so the row must outlive the call. deleteLater() waits for the event loop, and
            // hiding it keeps the old row from showing until then.
            widget->hide();
            widget->deleteLater();
        }
        delete item;
    }
    // Both lists hold plain pointers into the rows just discarded, so they are emptied before new
    // rows are added. Afterwards position i in each belongs to source path i.
    pathLabels_.clear();
    removeButtons_.clear();
    for (std::size_t i = 0; i < paths.size(); ++i) {
        auto* row = new QWidget;
        auto* line = new QHBoxLayout(row);
        line->setContentsMargins(0, 0, 0, 0);
        line->addWidget(symbolLabel(QStringLiteral("folder"), 14, Color::accent(), row));
        auto* path = new ElidedLabel(Qt::ElideMiddle, row);
        path->setFont(type::caption(path->font()));
        // Local paths are decoded with the system's 8-bit encoding, the form in which file names
        // are held, and not with q() as the other texts are.
        path->setText(QString::fromLocal8Bit(paths[i]));
        line->addWidget(path, 1);
        auto* remove = symbolButton(QStringLiteral("minus.circle.fill"), QString(), row);
        // The captured index is good for this set of rows. Removing path 0 of three moves the
        // others down to 0 and 1, which is why removeLocalSource() rebuilds the rows through
        // refresh() instead of deleting one.
        connect(remove, &QToolButton::clicked, this, [this, i] { removeLocalSource(i); });
        line->addWidget(remove);
        localRows_->addWidget(row);
        pathLabels_ << path;
        removeButtons_ << remove;
    }
}

void ProfileEditor::loadSources() {
    using Lists = std::pair<std::vector<SMBConnection>, std::vector<SFTPConnection>>;
    // The sheet may be gone by the time the stores have been read. The callbacks go through this
    // pointer, which turns null when the sheet is destroyed.
    QPointer<ProfileEditor> self(this);
    runTask(
        this,
        [smb = sources_.smbShares, sftp = sources_.sftpServers](std::stop_token) {
            return Lists{smb(), sftp()};
        },
        [self](Lists lists) {
            if (!self) {
                return;
            }
            self->state_.smbShares = std::move(lists.first);
            self->state_.sftpServers = std::move(lists.second);
            // The choices and notices were first written with empty lists; this rewrites them now
            // that the saved shares and servers are known.
            self->refresh();
            emit self->sourcesLoaded();
        },
        [self](std::exception_ptr) {
            // The stores report unreadable items as empty lists; nothing else is expected here.
            if (self) {
                emit self->sourcesLoaded();
            }
        });
}

// One listing of the chosen device's shares. A newer listing, or a device changed meanwhile,
// makes the answer of this one stale; the state drops it.
void ProfileEditor::loadShares() {
    // The old listing is cancelled before the state begins a new one. Cancelling may come too late
    // for an answer already on its way, so the number from beginShareListing() is what tells
    // answers apart.
    shareTask_.cancel();
    const auto listing = state_.beginShareListing();
    refresh();
    // With no listing to run, sharesLoaded() is still sent, so a listener waiting for it is not
    // left hanging.
    if (!listing) {
        emit sharesLoaded();
        return;
    }
    QPointer<ProfileEditor> self(this);
    // Copied because the state's device can change while the worker runs. The answer is handed
    // back with the id it was asked for, not the one current by then.
    const std::string serverID = state_.profile.serverID;
    shareTask_ = runTask(
        this,
        [devices = sources_.devices, serverID](std::stop_token) {
            ShareAnswer answer;
            // A missing device store and a store that yields no client both end as noDevice, an
            // ordinary answer and not an error.
            auto client = devices ? devices->makeClient(serverID) : nullptr;
            if (!client) {
                answer.kind = ShareAnswer::Kind::noDevice;
                return answer;
            }
            for (const auto& drive : client->listDrives()) {
                answer.names.push_back(drive.name);
            }
            return answer;
        },
        [self, listing, serverID](ShareAnswer answer) {
            if (!self) {
                return;
            }
            // A false result means the state did not take the answer. Nothing changed then, so
            // there is neither a refresh nor a signal, and sharesLoaded() stands for an accepted
            // answer.
            if (self->state_.finishShareListing(*listing, serverID, std::move(answer))) {
                self->refresh();
                emit self->sharesLoaded();
            }
        },
        [self, listing, serverID](std::exception_ptr error) {
            // A cancelled listing was either replaced by a newer one or ended with the sheet, so
            // it must not appear as a failure in the share notice.
            if (!self || isCancellation(error)) {
                return;
            }
            ShareAnswer answer{.kind = ShareAnswer::Kind::failed,
                               .error = errorText(error).toStdString()};
            if (self->state_.finishShareListing(*listing, serverID, std::move(answer))) {
                self->refresh();
                emit self->sharesLoaded();
            }
        });
}

void ProfileEditor::addLocalSources(const std::vector<std::string>& paths) {
    state_.addLocalSources(paths);
    refresh();
}

void ProfileEditor::removeLocalSource(std::size_t index) {
    state_.removeLocalSource(index);
    refresh();
}

void ProfileEditor::selectSource(const std::string& selection) {
    // Picking the current entry again also arrives here, and must not apply the selection a second
    // time.
    if (selection == state_.sourceSel) {
        return;
    }
    state_.applySourceSelection(selection);
    refresh();
}

void ProfileEditor::selectServer(const std::string& serverID) {
    // Choosing the same device again would otherwise cancel its listing and start over.
    if (serverID == state_.profile.serverID) {
        return;
    }
    state_.applyServerSelection(serverID, servers_);
    // No refresh() is needed here, since loadShares() calls it once the new listing has begun.
    loadShares();
}

void ProfileEditor::chooseShare(const std::string& name) {
    state_.chooseShare(name);
    refresh();
}

void ProfileEditor::setPolicy(PushProfile::Policy policy) {
    state_.profile.policy = policy;
    refresh();
}

void ProfileEditor::setPrune(bool on) {
    // The switch is redrawn from prunes() while this writes pruneOrphans, so after the refresh it
    // shows what the profile reports and not just the last click.
    state_.profile.pruneOrphans = on;
    refresh();
}

void ProfileEditor::setSchedKind(SchedKind kind) {
    state_.setSchedKind(kind);
    refresh();
}

QRadioButton* ProfileEditor::policyButton(PushProfile::Policy policy) const {
    // Gives null for a policy without a button, because qobject_cast passes a null pointer
    // through.
    return qobject_cast<QRadioButton*>(policies_->button(static_cast<int>(policy)));
}

QToolButton* ProfileEditor::schedKindButton(SchedKind kind) const {
    return qobject_cast<QToolButton*>(kinds_->button(static_cast<int>(kind)));
}

void ProfileEditor::chooseLocalSources() {
    // One chooser at a time: a second request brings the open one to the front.
    if (chooser_) {
        chooser_->raise();
        return;
    }
    chooser_ = new LocalSourceChooser(this);
    QPointer<ProfileEditor> self(this);
    QPointer<LocalSourceChooser> chooser(chooser_);
    // finished is sent for confirming and for cancelling, so both paths clear chooser_ and dispose
    // of the dialog. The paths are read before deleteLater(), and the deletion is deferred because
    // the chooser is still emitting the signal.
    connect(chooser_, &QDialog::finished, this, [self, chooser](int result) {
        if (!self || !chooser) {
            return;
        }
        self->chooser_ = nullptr;
        if (result == QDialog::Accepted) {
            self->addLocalSources(chooser->chosenPaths());
        }
        chooser->deleteLater();
    });
    chooser_->open();
}

void ProfileEditor::browseRemoteFolder() {
    const auto& p = state_.profile;
    // Repeats the button's condition because this can be called directly. The test on picker_
    // keeps the two browse methods from having two pickers open at once.
    if (picker_ || p.driveName.empty() || state_.shareMissing()) {
        return;
    }
    QPointer<ProfileEditor> self(this);
    auto* picker = new RemoteFolderPicker(
        q(p.serverID), q(p.driveName), q(p.remoteDir),
        [self](const QString& path) {
            if (self) {
                self->state_.profile.remoteDir = path.toStdString();
                self->refresh();
            }
        },
        sources_.remoteFolders, this);
    // The picker deletes itself on closing, and picker_, a QPointer, then becomes null by itself.
    // That is what allows the next browse, with no finished handler as the local chooser has.
    picker->setAttribute(Qt::WA_DeleteOnClose);
    picker_ = picker;
    picker->open();
}

void ProfileEditor::browseSourceFolder() {
    const auto& p = state_.profile;
    if (picker_ || !state_.canBrowseSource()) {
        return;
    }
    QPointer<ProfileEditor> self(this);
    FolderPickerSheet* picker = nullptr;
    // Each branch writes back to the path field of its own source kind. A path not yet set goes to
    // the picker as an empty string.
    if (p.smbShareID) {
        picker = new SMBFolderPicker(
            q(*p.smbShareID), q(p.smbPath.value_or(std::string())),
            [self](const QString& path) {
                if (self) {
                    self->state_.profile.smbPath = path.toStdString();
                    self->refresh();
                }
            },
            sources_.smbFolders, this);
    } else {
        picker = new SFTPFolderPicker(
            q(p.sftpServerID.value_or(std::string())), q(p.sftpPath.value_or(std::string())),
            [self](const QString& path) {
                if (self) {
                    self->state_.profile.sftpPath = path.toStdString();
                    self->refresh();
                }
            },
            sources_.sftpFolders, this);
    }
    picker->setAttribute(Qt::WA_DeleteOnClose);
    picker_ = picker;
    picker->open();
}

void ProfileEditor::save() {
    if (!state_.canSave()) {
        return;
    }
    // The job is handed out before the sheet closes, so directly connected receivers have it by
    // the time finished is sent. The devices are passed along to build the finished copy from the
    // state.
    emit saved(state_.saved(servers_));
    accept();
}

void ProfileEditor::done(int result) {
    // Closing the sheet ends its share listing; a late answer finds nothing to write into.
    shareTask_.cancel();
    // accept() and reject() both come through done(), so saving, cancelling and the Escape key all
    // end the listing. It is abandoned before QDialog::done() sends finished, so receivers of that
    // signal find no listing in progress.
    state_.abandonShareListing();
    QDialog::done(result);
}

}  // namespace tarnwick::app::window
